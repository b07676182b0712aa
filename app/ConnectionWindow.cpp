/*
 * Shows the connection workflow on the main window by forwarding each ConnectionDisplay call to
 * the matching mainWindow method. Each call does nothing while the port has no window.
 */
#include "app/ConnectionWindow.h"

#include "ui/mainWindow.h"

namespace nerivo {

void ConnectionWindow::SetDeviceList(const std::vector<std::string>& texts) {
  if (mainWindow* window = port.Window()) window->SetDeviceList(texts);
}

void ConnectionWindow::ShowConnecting() {
  if (mainWindow* window = port.Window()) window->ShowConnecting();
}

void ConnectionWindow::ShowDisconnected() {
  if (mainWindow* window = port.Window()) window->ShowDisconnected();
}

void ConnectionWindow::SetErrorLed(bool on) {
  if (mainWindow* window = port.Window()) window->SetErrorLed(on);
}

void ConnectionWindow::ClearModules() {
  if (mainWindow* window = port.Window()) window->ClearModules();
}

void ConnectionWindow::DeviceLog(const std::string& line) {
  // The line is passed as a "%s" argument, so a '%' inside it is printed as text and not read as a
  // format.
  if (mainWindow* window = port.Window()) window->AppendDeviceLog("%s", line.c_str());
}

void ConnectionWindow::DebugLog(const std::string& line) {
  // Passed the same way as in DeviceLog.
  if (mainWindow* window = port.Window()) window->AppendDebugLog("%s", line.c_str());
}

}  // namespace nerivo
