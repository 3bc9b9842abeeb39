#include "tray/tray_app.h"
// (built by the shell work)
