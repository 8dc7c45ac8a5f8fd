// One running instance per user session: a well-known name on the session bus.
// A second launch hands its arguments and working folder to the owner and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace zorva::shell {

class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The bus name for an application identifier ("app.zorva.desktop" gives
  // "app.zorva.desktop.SingleInstance"); characters the bus refuses become "_".
  static std::string bus_name_for(const std::string& identifier);

  // Claims the name. When another instance owns it, forwards our arguments and
  // working folder to it and returns nullptr: the caller must end with code 0.
  // Without a session bus the application runs unguarded (with a notice).
  static std::unique_ptr<SingleInstance> claim(const std::string& identifier, Callback cb,
                                               bool& handed_over);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  Callback cb_;
};

}  // namespace zorva::shell
