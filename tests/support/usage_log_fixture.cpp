/*
 * Builds single JSON log lines in the shapes the header describes, each dumped on one line, with
 * timestamps rendered from whole epoch seconds.
 */
#include "support/usage_log_fixture.h"

#include <chrono>

#include "tallyhawk/utils/instant.h"
#include "tallyhawk/utils/json.h"

namespace tallyhawk::testing {

namespace {

// The seconds are scaled by a million for Instant, and the last six characters of the ISO text, an
// offset such as +00:00, are replaced by Z.
std::string zulu(std::int64_t epoch) {
    std::string text = utils::to_iso(utils::Instant{epoch * 1'000'000, 0});
    return text.substr(0, text.size() - 6) + "Z";
}

}  // namespace

std::string assistant_log_line(std::int64_t epoch, std::int64_t input_tokens,
                               std::int64_t output_tokens, const std::string& id,
                               const std::string& model) {
    // The same id feeds both the request and the message id, prefixed req_ and msg_; usage carries
    // only input and output tokens.
    const utils::Json line = {
        {"timestamp", zulu(epoch)},
        {"type", "assistant"},
        {"requestId", "req_" + id},
        {"message",
         {{"id", "msg_" + id},
          {"model", model},
          {"usage", {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}}}}};
    return line.dump();
}

std::string limit_log_line(std::int64_t epoch, const std::string& content) {
    const utils::Json line = {{"timestamp", zulu(epoch)}, {"type", "system"}, {"content", content}};
    return line.dump();
}

std::string synthetic_limit_log_line(std::int64_t epoch, const std::string& text,
                                     std::int64_t resets_at) {
    // The message id appends the epoch to a fixed prefix, so lines written at different seconds
    // get different ids.
    utils::Json line = {{"timestamp", zulu(epoch)},
                        {"type", "assistant"},
                        {"isApiErrorMessage", true},
                        {"message",
                         {{"id", "6f1c2a54-0d7e-4b8e-9a53-" + std::to_string(epoch)},
                          {"model", "<synthetic>"},
                          {"role", "assistant"},
                          {"content", utils::Json::array({{{"type", "text"}, {"text", text}}})},
                          {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}};
    // Zero means no reset time, so a reset at epoch 0 cannot be expressed.
    if (resets_at != 0) {
        line["apiErrorParams"] = {{"rate_limit_info", {{"resetsAt", resets_at}}}};
    }
    return line.dump();
}

std::int64_t epoch_now() {
    // duration_cast truncates, dropping the fraction of the current second.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace tallyhawk::testing
