// Opening a web page or a local file in the user's browser, and the redirect-service pages it is used for.
#pragma once

#include <string>

namespace Veltrane::URL {

// Hands the page to the desktop's opener ("xdg-open"); for a web page that it cannot open, to the first
// browser found in $BROWSER, "x-www-browser" or "sensible-browser". A "file://" URL has its %XX escapes
// decoded and is opened as a path, without a fall-back. Synchronous; true when a program took the page.
// Nothing is logged.
[[nodiscard]] bool OpenInBrowser(const std::string& url);

// The redirect service's page for an error shown to the user.
std::string ErrorPageUrl(const std::string& host, const std::string& locale, const std::string& displayCode);

// The redirect service's page of the desktop app.
std::string AppPageUrl(const std::string& host, const std::string& locale);

// The text of a "file://" URL with every "%" and two hexadecimal digits decoded; a "%" without two
// following characters ends the text. Other texts come back unchanged.
std::string DecodeFileUrl(const std::string& url);

}  // namespace Veltrane::URL
