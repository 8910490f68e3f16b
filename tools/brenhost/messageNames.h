// What the numbers in the guest's messages mean, for the console's lines.
// Only values the guest is known to send get a name; anything else is shown
// as it came.
#pragma once

#include <optional>
#include <string>

namespace brenhost {

// The meaning of a message from the guest ("downloading" for
// "hyx.tools.set_install_state 2"), "" when it has none.  One terminating
// NUL is not part of the message.
std::string GuestMessageMeaning(const std::string &text);

// The meaning of the host's reply to a message from the guest ("upgrade at
// power-on" for "enabled" to "hyx.autoupgrade.poweron_policy"), "" when it
// has none.
std::string HostReplyMeaning(const std::string &text, const std::optional<std::string> &reply);

// The arguments of "tools.capability.features" with the meaning after each
// capability that has one: "7=1 34=1 (upgrade feature on)".
std::string NamedCapabilities(const std::string &args);

} // namespace brenhost
