/* The one door to libmdnsd. Its headers cannot be compiled as C++ and need
 * a config.h of their own, so only shim.c includes them; everything else
 * sees these plain C calls. libmdnsd keeps static state: callers serialise
 * every call on one shim (and across shims) themselves. */
#ifndef QOR_MDNS_SHIM_H
#define QOR_MDNS_SHIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qor_mdns_shim;

struct qor_mdns_shim* qor_mdns_shim_new(void);
void qor_mdns_shim_free(struct qor_mdns_shim* s);

/* Publishes PTR type -> instance, SRV and TXT under the instance and one A
 * record of the host for each address (network byte order). txt is the raw
 * TXT rdata. 0 on success, -1 when the library refused. */
int qor_mdns_shim_publish(struct qor_mdns_shim* s, const char* type, const char* instance,
                          const char* host, uint16_t port, const unsigned char* txt, size_t txt_len,
                          const uint32_t* ipv4, size_t n_ipv4);
/* Takes the records of the instance published last away; the library sends
 * them again with a time to live of zero (goodbye). -1 when none is held. */
int qor_mdns_shim_withdraw(struct qor_mdns_shim* s, const char* instance);
/* Withdraws everything and leaves the last packets to qor_mdns_shim_out. */
void qor_mdns_shim_shutdown(struct qor_mdns_shim* s);

/* One received datagram. Oversized ones are dropped; the rest are copied
 * into a zeroed buffer of the size the parser assumes before parsing.
 * 0 when parsed, -1 when dropped or malformed. */
int qor_mdns_shim_in(struct qor_mdns_shim* s, const unsigned char* bytes, size_t len,
                     uint32_t src_ip, uint16_t src_port);
/* The next datagram to send: its length (0 when none, -1 when it would not
 * fit in cap) and its destination (network byte order ip, host order port). */
long qor_mdns_shim_out(struct qor_mdns_shim* s, unsigned char* buf, size_t cap, uint32_t* ip,
                       uint16_t* port);
/* Milliseconds until the library next wants qor_mdns_shim_out called. */
long qor_mdns_shim_sleep_ms(struct qor_mdns_shim* s);

#ifdef __cplusplus
}
#endif

#endif
