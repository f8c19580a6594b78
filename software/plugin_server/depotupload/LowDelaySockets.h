#ifndef LOWDELAYSOCKETS_H
#define LOWDELAYSOCKETS_H

// Qt's HTTP layer leaves Nagle's algorithm on for the connections it opens and
// offers no way to turn it off. A PUT writes its head, then (after a round trip
// between Qt's threads) its body: the body then waits for the server's delayed
// acknowledgement of the head, about 40 ms per request. This switches
// TCP_NODELAY on for every TCP socket of the process; it changes no byte sent.
void setLowDelayOnTcpSockets();

#endif
