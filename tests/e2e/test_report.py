"""The device report on the clipboard."""

import subprocess

from nerivo_e2e import ProgramTest, wait_for


def clipboard():
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=5)
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else ""


class ReportTest(ProgramTest):

    def test_copy_device_info_puts_the_report_on_the_clipboard(self):
        self.connected()
        s = self.session
        info = s.page("Information")
        wait_for("the box's model on the Information page",
                 lambda: s.text(s.find("text", label="Model", root=info)) == "SD-DUP 1x20")
        s.press_button("Copy device info to clipboard", root=info)
        text = wait_for("the report on the clipboard",
                        lambda: (t := clipboard()).startswith("SD Duplicator System Information:") and t)
        lines = text.splitlines()
        self.assertEqual(len(lines), 26, text)
        self.assertEqual(lines[1:4], ["Model: SD-DUP 1x20", "Serial Number: 00123456789a", "Duplication Count: 1287"])
        self.assertEqual(lines[5], "Module 0 Firmware: 2.14.m")
        self.assertEqual(lines[25], "Module 20 Firmware: Repeater")
