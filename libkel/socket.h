// socket.h: dialing with a deadline, for the mount. Private to the library.
#ifndef KEL_SOCKET_H
#define KEL_SOCKET_H

#include <cstdint>

namespace kel {

// kel_dial whose tcp connect gives up after ms milliseconds (0: no bound)
// with "timed out". Name lookup and unix connects are not bounded.
int dialtimeout(const char *address, int32_t ms);

} // namespace kel

#endif
