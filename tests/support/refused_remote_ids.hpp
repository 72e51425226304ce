#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kalmora::test {

// Service identifiers that cannot name one recording, each with the text it is refused with.
inline const std::vector<std::pair<std::string, std::string>>& refused_remote_ids() {
    static const std::vector<std::pair<std::string, std::string>> ids = {
        {"", "Die Kennung der Aufnahme beim Dienst ist leer."},
        {".", "Die Kennung der Aufnahme beim Dienst ist ungültig."},
        {"..", "Die Kennung der Aufnahme beim Dienst ist ungültig."},
    };
    return ids;
}

}  // namespace kalmora::test
