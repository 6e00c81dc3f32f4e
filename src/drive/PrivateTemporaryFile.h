#pragma once

// A file only this process can reach: made in $TMPDIR (else /tmp) and removed from its folder
// at once, so that it goes when its descriptor is closed, whatever ends the process. The
// descriptor (close-on-exec), or -1 when none could be made.
int openPrivateTemporaryFile();
