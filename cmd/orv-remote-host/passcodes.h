// The passcode store: the current automatic passcode with its salt and key,
// the fixed passcode's key and salt, and the keys offered by passcode mode.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/config/passcode.h"

namespace orv::agent {

using Keys = config::Keys;

class Passcodes {
 public:
  Passcodes(std::shared_ptr<config::Shared> cfg, std::string data_dir);
  Passcodes(const Passcodes&) = delete;
  Passcodes& operator=(const Passcodes&) = delete;

  // Draws a new automatic passcode, salt and key (all three together).
  void rotate();
  // The automatic passcode (empty before the first rotate).
  std::string current() const;
  // The keys the current passcode mode offers; salts are always 16 bytes.
  Keys keys() const;

  // Takes the fixed key and salt from the configuration. A stored pair that
  // is not 32 and 16 bytes of standard base64 is not offered and is reported.
  Status LoadFixed();
  // A passcode gets a new salt and key in the store and the configuration and
  // turns mode "auto" into "both"; an empty passcode removes the fixed
  // passcode and turns "fixed" into "auto". The configuration is saved.
  Status SetFixed(std::string_view passcode);
  bool HasFixed() const;

  const std::string& data_dir() const { return data_dir_; }
  const std::shared_ptr<config::Shared>& config() const { return cfg_; }

 private:
  const std::shared_ptr<config::Shared> cfg_;
  const std::string data_dir_;

  mutable std::mutex mu_;  // taken before the configuration's lock, never after
  std::string auto_;
  Bytes auto_key_;
  Bytes auto_salt_;
  Bytes fixed_key_;
  Bytes fixed_salt_;

  std::mutex set_mu_;  // keeps store and configuration in step across SetFixed calls
};

}  // namespace orv::agent
