#pragma once
// The linear finders of the built-in patterns. Each gives exactly the leftmost-first match of
// its pattern's expression at or after from, but only ever tries the expression where one of
// the pattern's fixed prefixes occurs, with bounded repetitions, so no text costs more than a
// constant per byte.
#include <optional>
#include <string_view>

#include "scanner/patterns.hpp"

namespace corvd::scanner::finders {

std::optional<Span> AwsAccessKey(std::string_view text, std::size_t from);
std::optional<Span> AwsSecretKey(std::string_view text, std::size_t from);
std::optional<Span> GithubToken(std::string_view text, std::size_t from);
std::optional<Span> AnthropicKey(std::string_view text, std::size_t from);
std::optional<Span> OpenAIKey(std::string_view text, std::size_t from);
std::optional<Span> StripeKey(std::string_view text, std::size_t from);
std::optional<Span> PrivateKeyBlock(std::string_view text, std::size_t from);
std::optional<Span> DBConnectionString(std::string_view text, std::size_t from);
std::optional<Span> CreditCard(std::string_view text, std::size_t from);

}  // namespace corvd::scanner::finders
