// A request's head made once, for requests that differ from it only in body and cookies.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/message.h"

namespace kestrun::net {

struct PreparedHead;  // net/wire.h

// `request`'s method, URL, headers, cookies and body size, made into a head. A request that
// points to it (Request::prepared) is sent with that head.
std::shared_ptr<const PreparedHead> prepareHead(const Request& request);

// The URL and the recorded cookies it was made with.
const std::string& preparedUrl(const PreparedHead& head);
const std::vector<std::pair<std::string, std::string>>& preparedCookies(const PreparedHead& head);

}  // namespace kestrun::net
