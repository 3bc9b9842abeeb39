#include "tray/tray_app.h"

int main(int argc, char** argv) { return tarvelo::tray_app::main(argc, argv); }
