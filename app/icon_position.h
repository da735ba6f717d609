// Where the minimised dialog draws its icon: centred in the client area, in signed
// arithmetic whose division truncates toward zero, so a client area one pixel narrower
// than the icon still starts the icon at 0 ((30 - 32 + 1) / 2 == 0, not -1).
#pragma once

namespace kestrum {

constexpr int icon_origin(int client_extent, int icon_extent) { return (client_extent - icon_extent + 1) / 2; }

}  // namespace kestrum
