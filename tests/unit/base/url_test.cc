// Redirect targets made absolute, as the WinHTTP client follows them.
#include "base/url.h"

#include <gtest/gtest.h>

namespace gux {
namespace {

TEST(ResolveReference, Table) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h/a/b?q", "https://other/x#f", "https://other/x"},
      {"https://h:8443/a/b", "//cdn.example/y", "https://cdn.example/y"},
      {"http://h/a/b/c?q", "../../x/./y/..", "http://h/x/"},
      {"http://h/a/b", "/../../up", "http://h/up"},
      {"http://h/a/b?q", "?r", "http://h/a/b?r"},
      {"http://h/a/b?q", "", "http://h/a/b?q"},
      {"http://h?q", "x", "http://h/x"},
      {"http://h", "#frag", "http://h"},
      {"HTTP://h/a", "Https:x", "Https:x"},
      {"http://h/dir/", "file?x=/../y", "http://h/dir/file?x=/../y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
  EXPECT_EQ(urlScheme("HtTp+X://h"), "http+x");
  EXPECT_EQ(urlScheme("/path:x"), "");
  EXPECT_EQ(urlScheme("1http://h"), "");
}

TEST(SplitHostPort, Table) {
  struct {
    std::string in;
    int defaultPort;
    std::string host;
    int port;
  } hostPorts[] = {
      {"https://u:p@Portal.example.com/x", 0, "Portal.example.com", 443},
      {"http://[::1]:8080/", 0, "::1", 8080},
      {"proxy.corp:3128", 80, "proxy.corp", 3128},
      {"proxy.corp", 1080, "proxy.corp", 1080},
      {"proxy.corp:99999", 80, "", 0},
      {"https://:443", 0, "", 0},
      {"https://[::1]x/", 0, "", 0},
      {"https://h:000443", 0, "", 0},
  };
  for (const auto& c : hostPorts) {
    HostPort got = splitHostPort(c.in, c.defaultPort);
    EXPECT_EQ(got.host, c.host) << c.in;
    EXPECT_EQ(got.port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace gux
