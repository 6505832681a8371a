#include "cmd/orv-remote-host/passcodes.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace orv::agent {

Passcodes::Passcodes(std::shared_ptr<config::Shared> cfg, std::string data_dir)
    : cfg_(std::move(cfg)), data_dir_(std::move(data_dir)) {}

void Passcodes::rotate() {
  std::lock_guard lock(mu_);
  auto_ = config::NewAutoPasscode();
  auto_salt_ = crypto::RandomBytes(config::kPasscodeSaltSize);
  auto_key_ = config::DerivePasscodeKey(auto_, auto_salt_);
}

std::string Passcodes::current() const {
  std::lock_guard lock(mu_);
  return auto_;
}

Keys Passcodes::keys() const {
  std::lock_guard lock(mu_);
  const std::string mode = cfg_->Read([](const config::Config& c) { return c.PasscodeMode; });
  Keys k;
  if (mode == "auto" || mode == "both") {
    k.AutoKey = auto_key_;
    k.AutoSalt = auto_salt_;
  }
  if ((mode == "fixed" || mode == "both") && !fixed_key_.empty()) {
    k.FixedKey = fixed_key_;
    k.FixedSalt = fixed_salt_;
  }
  if (k.AutoSalt.empty()) k.AutoSalt.assign(config::kPasscodeSaltSize, 0);
  if (k.FixedSalt.empty()) k.FixedSalt.assign(config::kPasscodeSaltSize, 0);
  return k;
}

Status Passcodes::LoadFixed() {
  auto [keyText, saltText] = cfg_->Read([](const config::Config& c) { return std::pair{c.FixedKey, c.FixedSalt}; });
  if (keyText.empty()) return {};
  auto key = Base64Decode(keyText);
  auto salt = Base64Decode(saltText);
  if (!key || key->size() != config::kPasscodeKeySize || !salt || salt->size() != config::kPasscodeSaltSize)
    return Fail("fixed passcode in agent.json is unreadable (fixed_key/fixed_salt); it is not offered");
  std::lock_guard lock(mu_);
  fixed_key_ = std::move(*key);
  fixed_salt_ = std::move(*salt);
  return {};
}

Status Passcodes::SetFixed(std::string_view passcode) {
  std::lock_guard order(set_mu_);
  if (passcode.empty()) {
    {
      std::lock_guard lock(mu_);
      fixed_key_.clear();
      fixed_salt_.clear();
    }
    return cfg_->UpdateAndSave([](config::Config& c) {
      c.FixedKey.clear();
      c.FixedSalt.clear();
      if (c.PasscodeMode == "fixed") c.PasscodeMode = "auto";
    });
  }
  if (passcode.size() < config::kMinFixedPasscodeBytes) return Fail("fixed passcode must be at least 6 characters");
  Bytes salt = crypto::RandomBytes(config::kPasscodeSaltSize);
  Bytes key = config::DerivePasscodeKey(passcode, salt);
  std::string keyText = Base64Encode(key), saltText = Base64Encode(salt);
  {
    std::lock_guard lock(mu_);
    fixed_key_ = std::move(key);
    fixed_salt_ = std::move(salt);
  }
  return cfg_->UpdateAndSave([&](config::Config& c) {
    c.FixedKey = keyText;
    c.FixedSalt = saltText;
    if (c.PasscodeMode == "auto") c.PasscodeMode = "both";
  });
}

bool Passcodes::HasFixed() const {
  std::lock_guard lock(mu_);
  return !fixed_key_.empty();
}

}  // namespace orv::agent
