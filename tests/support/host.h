// What tests need of the machine they run on, written for Linux and for the
// Windows build of the tests under Wine: child programs, and the access
// rules of files. (Loopback ports and the places of the build are in
// program.h.)
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarvelo::test {

// Runs `program` with `args`, its standard output into `output_file` (none
// when empty), and waits for it: its exit status, or -1 when it could not be
// started. No argument is read by a shell: each arrives as given.
int run_command(const std::string& program, const std::vector<std::string>& args,
                const std::string& output_file = "");

// Lets every user of the machine read the file (Linux: the group and other
// read bits; Windows: an entry of Everyone in its ACL), or takes that away
// again.
void let_others_read(const std::filesystem::path& p, bool allow);

// Makes `link` a symbolic link to `target` (a folder when `folder`). False
// when this system makes none for the tests: the Windows build's C++ library
// has no links, Windows without developer mode refuses them to a plain
// user, and Wine makes none.
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder);

}  // namespace tarvelo::test
