/*
 * Turns request structs into compact JSON bodies, decodes reply bodies strictly into reply
 * structs, and builds percent-encoded URL path segments. Decoding first parses the whole body with
 * a callback that records, inside each object, the keys that appeared more than once. The Members
 * reader then fails when a requested member is among those keys, so duplicates of members nobody
 * asks for are ignored. Every decoding error is thrown as DecodeFailure from deep inside the
 * readers and caught once in decode_with, which turns it into the error string of Decoded.
 * Free-form members pass through without_marks, so callers never see the bookkeeping key.
 */
#include "api/messages.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json_strict.hpp"

namespace kalmora::api {

namespace {

using Json = nlohmann::json;

// ---- Encoding ----

std::string compact(const Json& value) {
    // Strings from the page are valid UTF-8; replacing keeps encoding infallible regardless.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Decoding ----

// Keys the parser saw twice in one object are recorded under this member name. It holds an
// invalid UTF-8 byte, which no parsed key can, so it never clashes with a real member.
const std::string kRepeatedKeys =
    "\xff"
    "repeated";

// Carries the reason a reply was rejected. fail throws it from any depth of the readers, and only
// decode_with catches it, returning the text as the Decoded error.
struct DecodeFailure {
    std::string why;
};

[[noreturn]] void fail(std::string why) {
    throw DecodeFailure{std::move(why)};
}

// Parses the whole body or fails. The callback keeps one entry per object still open, so nested
// objects track their own keys, and arrays push nothing. For {"a":1,"b":{"a":2},"a":3} the outer
// entry ends with repeated ["a"] and the inner entry with none, so only the outer object gets the
// marker member. A key given three times is listed twice.
Json parse_marking_repeats(std::string_view body) {
    // Depth is checked on the raw text before the recursive parse is attempted, failing with
    // json_too_deep_text().
    if (!json_depth_within_limit(body)) fail(json_too_deep_text());
    std::vector<std::pair<std::set<std::string>, Json>> open;  // keys seen, keys repeated
    // Returning true keeps every value: the callback only observes the parse.
    const Json::parser_callback_t track = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back(std::set<std::string>{}, Json::array());
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                auto& [seen, repeated] = open.back();
                if (!seen.insert(key).second) repeated.push_back(std::move(key));
                break;
            }
            // At object_end, `parsed` is the finished object, so the marker is added after all its
            // real keys and is never itself checked as a key.
            case Json::parse_event_t::object_end:
                if (!open.back().second.empty())
                    parsed[kRepeatedKeys] = std::move(open.back().second);
                open.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    // Syntax errors and text after the value surface as nlohmann exceptions, which become
    // DecodeFailure here.
    try {
        return Json::parse(body.begin(), body.end(), track);
    } catch (const Json::exception& e) {
        fail(e.what());
    }
}

// A value of an "any JSON" member, without the parser's bookkeeping.
Json without_marks(Json value) {
    // Strips the marker at every level, including objects nested in arrays. Repeated keys inside
    // such free-form values are therefore accepted rather than refused.
    if (value.is_object()) {
        value.erase(kRepeatedKeys);
        for (auto& [key, member] : value.items()) member = without_marks(std::move(member));
    } else if (value.is_array()) {
        for (auto& element : value) element = without_marks(std::move(element));
    }
    return value;
}

// Reads the listed members of one object.
class Members {
  public:
    // Keeps a pointer into `value` and a view of `type`, so both must outlive the reader. In every
    // use here, `value` lives in decode_with's frame or inside it, and `type` is a literal.
    explicit Members(const Json& value, std::string_view type) : type_(type) {
        if (!value.is_object()) fail(fmt::format("{}: not an object", type));
        object_ = &value;
        if (auto found = value.find(kRepeatedKeys); found != value.end()) repeated_ = &*found;
    }

    // The member, or nullptr when it is missing.
    const Json* find(std::string_view name) const {
        // Refuses a member only when it is the one asked for, so a repeated unknown member never
        // reaches this check.
        if (repeated_) {
            for (const auto& key : *repeated_) {
                if (key == name) fail(fmt::format("{}.{}: given twice", type_, name));
            }
        }
        auto found = object_->find(name);
        return found == object_->end() ? nullptr : &*found;
    }

    const Json& required(std::string_view name) const {
        const Json* value = find(name);
        if (!value) fail(fmt::format("{}.{}: missing", type_, name));
        return *value;
    }

    // Missing and null both mean absent.
    const Json* optional(std::string_view name) const {
        const Json* value = find(name);
        return value && !value->is_null() ? value : nullptr;
    }

    std::string string(std::string_view name) const { return as_string(required(name), name); }
    std::optional<std::string> optional_string(std::string_view name) const {
        const Json* value = optional(name);
        return value ? std::optional(as_string(*value, name)) : std::nullopt;
    }
    // Unlike optional_string, a present null does not fall back: {"token_type": null} fails as not
    // a string, while a missing member gives `fallback`.
    std::string string_or(std::string_view name, std::string fallback) const {
        const Json* value = find(name);
        return value ? as_string(*value, name) : fallback;
    }

    std::int64_t integer(std::string_view name) const { return as_integer(required(name), name); }
    std::optional<std::int64_t> optional_integer(std::string_view name) const {
        const Json* value = optional(name);
        return value ? std::optional(as_integer(*value, name)) : std::nullopt;
    }

    // Accepts integers and floating-point numbers alike and converts them to double, so "start": 3
    // reads as 3.0.
    double number(std::string_view name) const {
        const Json& value = required(name);
        if (!value.is_number()) fail(fmt::format("{}.{}: not a number", type_, name));
        return value.get<double>();
    }

    bool boolean(std::string_view name) const { return as_bool(required(name), name); }
    // The same rule as string_or: only a missing member falls back, and null fails as not a
    // boolean.
    bool boolean_or(std::string_view name, bool fallback) const {
        const Json* value = find(name);
        return value ? as_bool(*value, name) : fallback;
    }

    // The vector's element type is whatever `element` returns. An empty array gives an empty
    // vector, and one bad element fails the whole reply.
    template <typename F>
    auto array(std::string_view name, F element) const {
        const Json& value = required(name);
        if (!value.is_array()) fail(fmt::format("{}.{}: not an array", type_, name));
        std::vector<decltype(element(value))> out;
        out.reserve(value.size());
        for (const auto& item : value) out.push_back(element(item));
        return out;
    }

  private:
    std::string as_string(const Json& value, std::string_view name) const {
        if (!value.is_string()) fail(fmt::format("{}.{}: not a string", type_, name));
        return value.get<std::string>();
    }
    // nlohmann stores non-negative integers as unsigned, so those are range-checked here:
    // 9223372036854775807 passes, while 9223372036854775808 fails as out of range. Negative
    // integers take the signed path below.
    std::int64_t as_integer(const Json& value, std::string_view name) const {
        // 3600.0 and 1e3 arrive as floating-point numbers and are refused with them.
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fail(fmt::format("{}.{}: out of range", type_, name));
            }
            return static_cast<std::int64_t>(n);
        }
        if (!value.is_number_integer()) fail(fmt::format("{}.{}: not an integer", type_, name));
        return value.get<std::int64_t>();
    }
    bool as_bool(const Json& value, std::string_view name) const {
        if (!value.is_boolean()) fail(fmt::format("{}.{}: not a boolean", type_, name));
        return value.get<bool>();
    }

    std::string_view type_;
    const Json* object_ = nullptr;
    const Json* repeated_ = nullptr;
};

UserOut user_out(const Json& value) {
    Members m(value, "UserOut");
    return {m.string("id"), m.string("email"), m.optional_string("name"), m.string("role"),
            m.boolean("is_active")};
}

TenantOut tenant_out(const Json& value) {
    Members m(value, "TenantOut");
    return {m.string("id"), m.string("name"), m.string("slug")};
}

AudioInfo audio_info(const Json& value) {
    Members m(value, "AudioInfo");
    return {m.optional_integer("duration_seconds"), m.integer("size_bytes"), m.string("format")};
}

// Missing availability flags default to false. A missing or null extra_metadata stays empty;
// otherwise it is kept as free-form JSON without the marker.
RecordingResource recording_resource(const Json& value) {
    Members m(value, "RecordingResource");
    RecordingResource r;
    r.id = m.string("id");
    r.created_at = m.string("created_at");
    r.updated_at = m.string("updated_at");
    r.title = m.optional_string("title");
    r.state = m.string("state");
    r.language = m.string("language");
    r.source_type = m.string("source_type");
    r.audio = audio_info(m.required("audio"));
    r.transcript_available = m.boolean_or("transcript_available", false);
    r.summary_available = m.boolean_or("summary_available", false);
    r.error_message = m.optional_string("error_message");
    if (const Json* extra = m.optional("extra_metadata")) r.extra_metadata = without_marks(*extra);
    return r;
}

AskCitationOut ask_citation(const Json& value) {
    Members m(value, "AskCitationOut");
    return {m.string("recording_id"),
            m.string("recording_title"),
            m.optional_string("mandant"),
            m.optional_string("speaker"),
            m.number("start"),
            m.number("end"),
            m.string("quote")};
}

// `read` runs while `value` is alive, so the Members readers it creates may point into it.
// Json::exception is caught as a second net for nlohmann errors that were not turned into
// DecodeFailure.
template <typename T, typename F>
Decoded<T> decode_with(std::string_view body, F read) {
    try {
        const Json value = parse_marking_repeats(body);
        return read(value);
    } catch (const DecodeFailure& failure) {
        return std::unexpected(failure.why);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::string encode(const MagicLinkRequest& body) {
    return compact({{"email", body.email}});
}

std::string encode(const MagicLinkVerify& body) {
    return compact({{"token", body.token}});
}

std::string build_refresh_body(std::string_view refresh_token) {
    return compact({{"refresh_token", refresh_token}});
}

// With no redirect, the body is the empty object {}.
std::string encode(const HandoverRequest& body) {
    Json out = Json::object();
    if (body.redirect_to) out["redirect_to"] = *body.redirect_to;
    return compact(out);
}

std::string encode(const SummaryUpdate& body) {
    return compact({{"content_markdown", body.content_markdown}});
}

std::string encode(const AskRequest& body) {
    // history is always sent, as [] when there are no earlier turns.
    Json history = Json::array();
    for (const auto& turn : body.history) {
        history.push_back({{"question", turn.question}, {"answer", turn.answer}});
    }
    return compact({{"question", body.question}, {"history", std::move(history)}});
}

std::string encode(const ConsentCreate& body) {
    // nlohmann's object keeps its keys sorted: "method" before "name".
    return compact({{"method", body.method}, {"name", body.name}});
}

Decoded<TokenResponse> decode_token_response(std::string_view body) {
    return decode_with<TokenResponse>(body, [](const Json& value) {
        // token_type may be missing, in which case it reads as an empty string. Every other member
        // is required, including the nested user and tenant objects.
        Members m(value, "TokenResponse");
        return TokenResponse{m.string("access_token"),        m.integer("expires_in"),
                             m.string("refresh_token"),       m.integer("refresh_expires_in"),
                             m.string_or("token_type", ""),   user_out(m.required("user")),
                             tenant_out(m.required("tenant"))};
    });
}

Decoded<MeResponse> decode_me_response(std::string_view body) {
    return decode_with<MeResponse>(body, [](const Json& value) {
        Members m(value, "MeResponse");
        return MeResponse{user_out(m.required("user")), tenant_out(m.required("tenant"))};
    });
}

Decoded<HandoverUrl> decode_handover_url(std::string_view body) {
    return decode_with<HandoverUrl>(body, [](const Json& value) {
        Members m(value, "HandoverUrl");
        return HandoverUrl{m.string("url"), m.integer("expires_in_seconds")};
    });
}

Decoded<RecordingEnvelope> decode_recording_envelope(std::string_view body) {
    return decode_with<RecordingEnvelope>(body, [](const Json& value) {
        Members m(value, "RecordingEnvelope");
        return RecordingEnvelope{recording_resource(m.required("recording"))};
    });
}

Decoded<RecordingListResponse> decode_recording_list(std::string_view body) {
    return decode_with<RecordingListResponse>(body, [](const Json& value) {
        Members m(value, "RecordingListResponse");
        return RecordingListResponse{m.array("items", recording_resource),
                                     m.optional_string("next_cursor")};
    });
}

Decoded<SummaryEnvelope> decode_summary_envelope(std::string_view body) {
    return decode_with<SummaryEnvelope>(body, [](const Json& value) {
        Members envelope(value, "SummaryEnvelope");
        // The summary object gets its own Members, so a repeated key inside it is checked against
        // its own marker, not the envelope's. content_structured must be present but may hold any
        // JSON, null included.
        Members m(envelope.required("summary"), "SummaryOut");
        return SummaryEnvelope{SummaryOut{
            m.string("content_markdown"), without_marks(m.required("content_structured")),
            m.string("model_used"), m.string("prompt_version"), m.boolean_or("is_edited", false)}};
    });
}

Decoded<AskOut> decode_ask_out(std::string_view body) {
    return decode_with<AskOut>(body, [](const Json& value) {
        Members m(value, "AskOut");
        return AskOut{m.string("answer"), m.array("citations", ask_citation),
                      m.integer("retrieved")};
    });
}

Decoded<ConsentListResponse> decode_consent_list(std::string_view body) {
    return decode_with<ConsentListResponse>(body, [](const Json& value) {
        Members m(value, "ConsentListResponse");
        // Each item is read only for its name; any other members of an item are ignored.
        return ConsentListResponse{m.array("items", [](const Json& item) {
            return ConsentResource{Members(item, "ConsentResource").string("name")};
        })};
    });
}

Decoded<SpeakerProfileListResponse> decode_speaker_profile_list(std::string_view body) {
    return decode_with<SpeakerProfileListResponse>(body, [](const Json& value) {
        Members m(value, "SpeakerProfileListResponse");
        return SpeakerProfileListResponse{m.array("items", [](const Json& item) {
            return SpeakerProfileResource{
                Members(item, "SpeakerProfileResource").string("display_name")};
        })};
    });
}

Decoded<VoiceRecognitionOut> decode_voice_recognition(std::string_view body) {
    return decode_with<VoiceRecognitionOut>(body, [](const Json& value) {
        Members m(value, "VoiceRecognitionOut");
        return VoiceRecognitionOut{m.boolean("enabled"), m.boolean("available")};
    });
}

// No Members reader runs, so repeated keys anywhere are accepted. Only depth, syntax and the other
// parse errors fail.
Decoded<nlohmann::json> decode_any_value(std::string_view body) {
    return decode_with<Json>(body, [](const Json& value) { return without_marks(value); });
}

std::string encode_path_segment(std::string_view identifier) {
    // dots_only is false for an empty identifier, which encodes to an empty string. "a.b" stays
    // "a.b", ".." becomes "%2E%2E", "a/b" becomes "a%2Fb", and "é" (UTF-8 C3 A9) becomes "%C3%A9".
    const bool dots_only =
        !identifier.empty() && identifier.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(identifier.size());
    for (const char c : identifier) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || (c == '.' && !dots_only) ||
                                c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            // The cast to unsigned char keeps bytes above 0x7F from formatting as negative
            // numbers, so each byte becomes exactly two hex digits.
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return out;
}

// Only the three forms checked here are refused. Other dot-only identifiers, such as "...", pass
// and are percent-encoded by encode_path_segment.
Result<std::string> remote_id_segment(std::string_view remote_id) {
    if (remote_id.empty()) {
        return std::unexpected(
            AppError::invalid_input("Die Kennung der Aufnahme beim Dienst ist leer."));
    }
    if (remote_id == "." || remote_id == "..") {
        return std::unexpected(
            AppError::invalid_input("Die Kennung der Aufnahme beim Dienst ist ungültig."));
    }
    return encode_path_segment(remote_id);
}

}  // namespace kalmora::api
