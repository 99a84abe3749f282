#include "service/testing.h"

#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

namespace server {

namespace {

auth::Minter testMinter() {
  auth::Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
  return *auth::Minter::FromSeed(seed);
}

}  // namespace

TestService::TestService(bool trustKey) : minter_(testMinter()) {
  store_ = std::move(*config::Store::Open(dir_ / "settings/config.json"));
  if (trustKey) {
    (void)store_->Update([&](config::Data& d) -> base::Status {
      d.PublicKeys = {minter_.KeyText()};
      return {};
    });
  }
  auto listener = http::Listen(0);
  port_ = listener->Port();
  srv_ = std::make_unique<Server>(*store_, "1.0.0", port_);
  srv_->internetUp = [] { return false; };
  srv_->stop = stopping_.get_token();
  http::ServerOptions options;
  options.admit = srv_->Admit();
  engine_ = std::make_unique<http::Server>(srv_->Handler(), std::move(options));
  serving_ = std::thread([this, l = std::move(*listener)]() mutable { (void)engine_->Serve(std::move(l)); });
}

TestService::~TestService() {
  stopping_.request_stop();
  (void)engine_->Shutdown(std::chrono::seconds(2));
  serving_.join();
}

std::string TestService::URL(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, target);
}

http::ClientResponse TestService::Do(std::string method, std::string target, std::vector<http::ClientHeader> headers,
                                     std::string body) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = URL(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto res = http::Client(std::chrono::seconds(20)).Do(req);
  if (!res) return http::ClientResponse{-1, {}, res.error().text, false};
  return *res;
}

std::string TestService::Token(std::string owner, std::string workspace, std::string kind) {
  return minter_.Mint(auth::NewClaims(kind, owner, workspace, srv_->now()));
}

std::string TestService::Link(std::string id, std::string owner, std::string workspace) {
  config::Link l;
  l.ID = std::move(id);
  l.OwnerID = owner;
  l.Workspace = workspace;
  (void)store_->AddLink(l);
  return Token(owner, workspace);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::json::value ParseBody(const http::ClientResponse& res) {
  auto v = base::ParseJSON(res.body);
  EXPECT_TRUE(v) << res.body;
  return v ? *v : base::json::value();
}

}  // namespace server
