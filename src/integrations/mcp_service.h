#pragma once
// The product's remote MCP service as the coding-agent clients are pointed at it, and the rules
// for the names the owner gives it and for this device's identifier.

#include <string_view>

namespace vantorel::integrations {

// The one MCP endpoint written into the clients' configuration and recognised there by exact text
// (no trailing "/", the same letter case).
inline constexpr std::string_view kMcpEndpointURL = "https://mcp.vantorel.com/mcp";
// The web application's page that lists the owner's MCP connections.
inline constexpr std::string_view kMcpConnectionsURL = "https://app.vantorel.com/mcp";
// The MCP server alias offered first, and the one the earlier form of the Codex hooks named.
inline constexpr std::string_view kDefaultServerAlias = "vantorel";

// An MCP server alias: 1 to 64 letters, digits, "_" or "-", not beginning with "-" (so that no
// alias reads as an option where a client's command line names it). The whole text must match
// "^[a-zA-Z0-9_][a-zA-Z0-9_-]{0,63}$"; a trailing line break is not a match.
bool isValidServerAlias(std::string_view alias) noexcept;

// This device's identifier as the control-plane paths carry it: "^[a-zA-Z0-9_-]{1,128}$", whole.
bool isValidDeviceID(std::string_view deviceID) noexcept;

}  // namespace vantorel::integrations
