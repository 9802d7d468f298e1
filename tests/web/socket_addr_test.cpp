// The listening address as the configuration names it: the forms read, the text written back (the
// log line and the address the start prints), and which addresses are the machine's own.
#include "web/socket_addr.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(SocketAddr, ReadsOneFormOfEachFamilyAndWritesItBack) {
  struct Case {
    const char* in;
    std::optional<std::string> written;  // nothing: refused
    bool loopback = false;
  };
  const Case cases[] = {
      {"127.0.0.1:8788", "127.0.0.1:8788", true},
      {"127.255.0.9:1", "127.255.0.9:1", true},  // the whole 127/8 is the machine's own
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"192.168.1.2:65535", "192.168.1.2:65535"},
      {"127.0.0.1:0", "127.0.0.1:0", true},  // the system picks the port
      {"[::1]:8788", "[::1]:8788", true},
      {"[0:0:0:0:0:0:0:1]:9", "[::1]:9", true},  // written in its shortest form
      {"[FE80::A]:80", "[fe80::a]:80"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},  // a mapped address is no loopback
      // Numbers that other readers take for an address: only the four-part decimal form is one.
      {"127.1:80", std::nullopt},
      {"2130706433:80", std::nullopt},
      {"0x7f.0.0.1:80", std::nullopt},
      {"0127.0.0.1:80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"127.0.0.1.:80", std::nullopt},
      {"localhost:80", std::nullopt},  // no name is looked up
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:8o", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1]:", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = server::SocketAddr::parse(c.in);
    if (!c.written) {
      EXPECT_FALSE(parsed) << c.in << " read as " << parsed->to_string();
      continue;
    }
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(parsed->to_string(), *c.written) << c.in;
    EXPECT_EQ(parsed->is_loopback(), c.loopback) << c.in;
    // What is written back reads as the same address.
    auto again = server::SocketAddr::parse(parsed->to_string());
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(again->to_string(), *c.written) << c.in;
  }
}

}  // namespace
