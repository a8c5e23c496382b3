// Stand-ins for the settings store and the options window until they are written.
#include "app/settings.h"

namespace pixolind {

bool SettingsFile(int, const std::string&) { return true; }
std::string SettingsFolder() { return {}; }
bool OptionsWindow(int, int) { return false; }  // stands for the options window
void CloseOptionsWindowSilently() {}

}  // namespace pixolind
