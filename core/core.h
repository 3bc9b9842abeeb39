// The human-like input operations, offered under the core unit's own name.
#pragma once

#include "core/humanize.h"

namespace tarvelo::core {

using humanize::human_click;
using humanize::human_move;
using humanize::human_type;
using humanize::human_scroll;
using humanize::human_wait;
using humanize::human_double_click;
using humanize::handle_file_dialog;
using humanize::bezier_move;
using humanize::replay_trajectory;
using humanize::record_trajectories;
using humanize::browser_to_screen;
using humanize::get_screen_scale;

}  // namespace tarvelo::core
