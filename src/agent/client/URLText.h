#pragma once

#include <set>
#include <string>

// Outside texts put into the URLs of the service's calls.
namespace URLText {

// Every byte other than letters, digits and "-._~" written as "%XX": a value that cannot
// change the URL's structure.
std::string percentEncode(const std::string& text);

// A query text from elsewhere made safe to append after "&": characters a query cannot hold
// are escaped (escapes already present are kept), empty parts are dropped, and so is every
// part whose key a web server could read as one of the reserved keys (given in lower case),
// which belong to the call itself.
std::string sanitizedQuery(const std::string& query, const std::set<std::string>& reservedKeys);

}  // namespace URLText
