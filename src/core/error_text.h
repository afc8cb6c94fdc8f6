#pragma once

#include <string>

namespace voltaro {

// The C library's description of an errno value ("No such file or directory"), safe to call from
// any thread.
std::string errorText(int errorNumber);

} // namespace voltaro
