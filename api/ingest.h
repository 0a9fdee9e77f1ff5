// The upload endpoint's leftovers.
#pragma once

namespace tessaly::api {

// Removes the form reader's temporary files ("multipart-XXXXXX" in TMPDIR,
// else /tmp) that an earlier run left behind when it was cut off: regular
// files of this user that no process holds open. For the service's start.
void RemoveLeftoverSpoolFiles();

}  // namespace tessaly::api
