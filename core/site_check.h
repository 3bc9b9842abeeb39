// The check of a recruiting site before sending: which of the profile's
// anchors the live page shows, and a picture of the screen with what was
// found marked on it. Made by the send loop (which opens a job, and a chat
// only when allowed, but never types or sends); this is its report.
#pragma once

#include <string>
#include <vector>

#include "core/ocr_item.h"
#include "lib/json_text.h"
#include "platform/platform.h"

namespace tarvelo::site_check {

struct Anchor {
  std::string name;    // for people: "职位卡片", "卡片上的公司", ...
  bool found = false;
  std::string text;    // what the screen shows there, when found
  std::string hint;    // what to fix in the profile, when missing
};

struct Report {
  bool ok = false;     // every anchor that was looked for was found
  std::vector<Anchor> anchors;
  std::string stopped; // why the check could not go on ("" when it could)
  std::string png;     // the picture (PNG bytes), "" when there is none
  double at = 0;

  // Names of the anchors missing, joined with "、".
  std::string missing() const;
  // {ok, anchors: [{name, found, text, hint}], stopped, picture: data URL or "", at}
  json to_json() const;
};

// `img` with a frame drawn around each box (pixels of `img`; boxes reaching
// past it are cut).
platform::Image draw_boxes(platform::Image img, const std::vector<ocr::OcrItem>& boxes);

}  // namespace tarvelo::site_check
