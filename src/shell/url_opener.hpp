#pragma once

#include "commands/system.hpp"

namespace kalmora::shell {

// The system's default handler for web addresses (`xdg-open`), whose output is discarded. Any
// thread.
class QtUrlOpener : public commands::UrlOpener {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override;
};

}  // namespace kalmora::shell
