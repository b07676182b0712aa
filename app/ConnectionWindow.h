// The connection workflow's display (ConnectionDisplay) on the main window:
// the device choice, the connection's look, the error light and the logs.
#pragma once

#include <string>
#include <vector>

#include "app/Connection.h"
#include "app/OperatorPort.h"

namespace nerivo {

class ConnectionWindow : public ConnectionDisplay {
 public:
  explicit ConnectionWindow(OperatorPort& port) : port(port) {}

  void SetDeviceList(const std::vector<std::string>& texts) override;
  void ShowConnecting() override;
  void ShowDisconnected() override;
  void SetErrorLed(bool on) override;
  void ClearModules() override;
  void DeviceLog(const std::string& line) override;
  void DebugLog(const std::string& line) override;

 private:
  OperatorPort& port;
};

}  // namespace nerivo
