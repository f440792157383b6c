// What the files of this folder ask of the platform. Internal to the kit.
#pragma once

namespace qvkit {

// Whether os.name is "nt": no unnamed files, no set-id bits, no flock.
bool on_windows();

}  // namespace qvkit
