// Typed-message wrapping, the text parse of an address, and the type names under which the
// agent wraps its configuration objects for Xray-core.
#pragma once

#include <google/protobuf/message_lite.h>

#include <string_view>

#include "xray/common/net.pb.h"
#include "xray/common/serial.pb.h"

namespace korvane::xray {

// Full type names of every configuration object the agent hands to Xray-core as a typed message.
inline constexpr std::string_view receiver_config_type = "xray.app.proxyman.ReceiverConfig";
inline constexpr std::string_view socks_server_config_type = "xray.proxy.socks.ServerConfig";
inline constexpr std::string_view vmess_inbound_config_type = "xray.proxy.vmess.inbound.Config";
inline constexpr std::string_view vmess_account_type = "xray.proxy.vmess.Account";
inline constexpr std::string_view socks_account_type = "xray.proxy.socks.Account";
inline constexpr std::string_view http_account_type = "xray.proxy.http.Account";
inline constexpr std::string_view add_user_operation_type =
    "xray.app.proxyman.command.AddUserOperation";
inline constexpr std::string_view remove_user_operation_type =
    "xray.app.proxyman.command.RemoveUserOperation";
inline constexpr std::string_view socks_client_config_type = "xray.proxy.socks.ClientConfig";
inline constexpr std::string_view http_client_config_type = "xray.proxy.http.ClientConfig";
inline constexpr std::string_view freedom_config_type = "xray.proxy.freedom.Config";
inline constexpr std::string_view router_config_type = "xray.app.router.Config";

// Wraps `message` under `type_name`, which the caller must pass in full; the name is not checked
// against the message. The value is written once into a buffer of the exact encoded length.
::xray::common::serial::TypedMessage to_typed_message(const google::protobuf::MessageLite& message,
                                                      std::string_view type_name);

// An IPv4 address in dotted-decimal form or an IPv6 address in its standard text forms becomes
// `ip` with 4 or 16 octets; any other text, the empty one included, becomes `domain` unchanged.
::xray::common::net::IPOrDomain parse_address(std::string_view text);

}  // namespace korvane::xray
