#pragma once
// The user script that defines window.corvendal in the top frame of every page.
#include <string>

namespace corvd::desktop::gtk {

// token ties a message to this script: frames other than the top one have no window.corvendal, and a
// message without the token is treated as coming from an unknown page.
std::string PageInterfaceScript(const std::string& token);

}  // namespace corvd::desktop::gtk
