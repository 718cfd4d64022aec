/*
 * Puts a small web site on a FakeExchange by adding one prefix to every site path, both when a
 * response is registered and when logged requests are looked up. The same prefix ends base(),
 * which ScopedWebsiteEnv places in the environment, so addresses built from that variable reach
 * the registered paths. closed_port_base() stands apart and supplies an address for failed
 * connections.
 */
#include "support/fake_website.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kestrix::testing {

// own_ is declared before server_, so it is already built when its pointer is taken here; swapping
// the members would break this.
FakeWebsite::FakeWebsite() : own_(std::make_unique<FakeExchange>()), server_(own_.get()) {}

FakeWebsite::FakeWebsite(FakeExchange& server) : server_(&server) {}

std::string FakeWebsite::base() const { return server_->base() + std::string(PREFIX); }

// NEWS becomes "/maker/daybook/news.json".
std::string FakeWebsite::path(std::string_view site_path) { return std::string(PREFIX) + std::string(site_path); }

std::string FakeWebsite::url(std::string_view site_path) const { return base() + std::string(site_path); }

void FakeWebsite::serve_news(std::string json_text) { serve(NEWS, FakeResponse::json(std::move(json_text))); }

void FakeWebsite::serve_latest(std::string json_text) { serve(LATEST, FakeResponse::json(std::move(json_text))); }

void FakeWebsite::serve(std::string_view site_path, FakeResponse response) {
  server_->serve(path(site_path), std::move(response));
}

void FakeWebsite::serve(std::string_view site_path, std::vector<FakeResponse> script) {
  server_->serve(path(site_path), std::move(script));
}

std::vector<LoggedRequest> FakeWebsite::requests_to(std::string_view site_path) const {
  return server_->requests_to(path(site_path));
}

ScopedWebsiteEnv::ScopedWebsiteEnv(const FakeWebsite& site) : ScopedWebsiteEnv(site.base()) {}

ScopedWebsiteEnv::ScopedWebsiteEnv(const std::string& base) {
  // Copied, since the setenv below may invalidate the pointer; an unset variable leaves saved_
  // empty, unlike one set to "".
  if (const char* old = std::getenv("KESTRIX_URL_WEBSITE")) saved_ = old;
  ::setenv("KESTRIX_URL_WEBSITE", base.c_str(), 1);
}

ScopedWebsiteEnv::~ScopedWebsiteEnv() {
  if (saved_) ::setenv("KESTRIX_URL_WEBSITE", saved_->c_str(), 1);
  else ::unsetenv("KESTRIX_URL_WEBSITE");
}

std::string closed_port_base() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closed_port_base: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then writes into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_port_base: cannot bind");
  }
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

}  // namespace kestrix::testing
