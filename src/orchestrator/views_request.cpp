#include "orchestrator/views_request.h"

#include <variant>

#include "error/network.h"
#include "logging/log.h"
#include "platform/authorized_call.h"
#include "platform/text.h"
#include "upload/service_call.h"

namespace qm::orchestrator {

namespace {

// An attempt fails with an error, or with a 401 answer that earns one refresh.
using Failure = std::variant<AppError, platform::HttpResponse>;
template <class T>
using Attempt = platform::Expected<T, Failure>;

template <class T>
Attempt<T> lift(Result<T> r) {
  if (!r) return Failure(std::move(r).error());
  return std::move(r).value();
}

}  // namespace

Result<platform::HttpResponse> send_with_one_refresh(upload::TokenSource& tokens,
                                                     const SendWithToken& send,
                                                     const OnceTexts& texts) {
  Attempt<platform::HttpResponse> r = platform::call_with_refresh(
      [&] { return lift(upload::current_token(tokens)); },
      [&](const std::string& token) -> Attempt<platform::HttpResponse> {
        auto answer = QM_TRY(lift(send(token)));
        if (answer.status == 401) return Failure(std::move(answer));
        return answer;
      },
      [](const Failure& f) { return std::holds_alternative<platform::HttpResponse>(f); },
      [&](const std::string& refused) {
        logging::info(texts.log_target, texts.got_401,
                      {{"status", 401}, {"endpoint", texts.endpoint}});
        return lift(upload::force_refresh_token(tokens, refused));
      },
      [&](const std::string& fresh) { tokens.report_retry_401(fresh); });
  if (r) return std::move(r).value();
  Failure f = std::move(r).error();
  if (auto* answer = std::get_if<platform::HttpResponse>(&f)) return std::move(*answer);
  return std::get<AppError>(std::move(f));
}

AppError http_status_error(std::string_view what, const platform::HttpResponse& response,
                           const char* endpoint) {
  return AppError::network(error::code_for_status(response.status),
                           std::string(what) + " HTTP " + std::to_string(response.status) + ": " +
                               platform::first_chars(response.body, 256),
                           response.status, endpoint);
}

AppError decode_error(std::string_view context, const platform::HttpResponse& response,
                      std::string_view what) {
  platform::HttpFailure f;
  f.description = "error decoding response body from " + platform::url_for_display(response.url) +
                  ": " + std::string(what);
  f.causes.push_back({std::string(what), std::nullopt});
  return AppError::from_http_error(context, f);
}

std::string service_url(std::string_view api_base, std::string_view path) {
  std::string base(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

}  // namespace qm::orchestrator
