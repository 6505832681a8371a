#include "cmd/orv-remote-host/passcodes.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace orv::agent {

Passcodes::Passcodes(std::shared_ptr<config::Shared> cfg, std::string dataDir)
    : cfg_(std::move(cfg)), dataDir_(std::move(dataDir)) {}

void Passcodes::rotate() {
  std::lock_guard lock(mu_);
  auto_ = config::NewAutoPasscode();
  autoSalt_ = crypto::RandomBytes(config::kPasscodeSaltSize);
  autoKey_ = config::DerivePasscodeKey(auto_, autoSalt_);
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
    k.AutoKey = autoKey_;
    k.AutoSalt = autoSalt_;
  }
  if ((mode == "fixed" || mode == "both") && !fixedKey_.empty()) {
    k.FixedKey = fixedKey_;
    k.FixedSalt = fixedSalt_;
  }
  if (k.AutoSalt.empty()) k.AutoSalt.assign(config::kPasscodeSaltSize, 0);
  if (k.FixedSalt.empty()) k.FixedSalt.assign(config::kPasscodeSaltSize, 0);
  return k;
}

Status Passcodes::loadFixed() {
  auto [keyText, saltText] = cfg_->Read([](const config::Config& c) { return std::pair{c.FixedKey, c.FixedSalt}; });
  if (keyText.empty()) return {};
  auto key = Base64Decode(keyText);
  auto salt = Base64Decode(saltText);
  if (!key || key->size() != config::kPasscodeKeySize || !salt || salt->size() != config::kPasscodeSaltSize)
    return Fail("fixed passcode in agent.json is unreadable (fixed_key/fixed_salt); it is not offered");
  std::lock_guard lock(mu_);
  fixedKey_ = std::move(*key);
  fixedSalt_ = std::move(*salt);
  return {};
}

Status Passcodes::setFixed(std::string_view passcode) {
  std::lock_guard order(setMu_);
  if (passcode.empty()) {
    {
      std::lock_guard lock(mu_);
      fixedKey_.clear();
      fixedSalt_.clear();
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
    fixedKey_ = std::move(key);
    fixedSalt_ = std::move(salt);
  }
  return cfg_->UpdateAndSave([&](config::Config& c) {
    c.FixedKey = keyText;
    c.FixedSalt = saltText;
    if (c.PasscodeMode == "auto") c.PasscodeMode = "both";
  });
}

bool Passcodes::hasFixed() const {
  std::lock_guard lock(mu_);
  return !fixedKey_.empty();
}

}  // namespace orv::agent
