/*
 * Wraps one libmdnsd daemon and the records of a single published instance. Publishing creates the
 * records, and withdrawing hands them back to the library and prepares a goodbye for the shared
 * PTR record. Datagrams go in through a zeroed scratch buffer and come out one per call, the
 * library's queue first and the goodbye last. Parsing and writing share one message scratch, so
 * calls on a shim must not overlap.
 */
#include "shim.h"

#include <stdlib.h>
#include <string.h>

#include <libmdnsd/mdnsd.h>

#define QOR_MDNS_TTL 120
#define QOR_MDNS_MAX_A 16

struct qor_mdns_shim {
  mdns_daemon_t* d;
  /* What the last publish made, to take away again. */
  mdns_record_t* ptr;
  mdns_record_t* srv;
  mdns_record_t* txt;
  mdns_record_t* a[QOR_MDNS_MAX_A];
  size_t n_a;
  char* instance;
  /* Scratch for parsing and writing: the parser reads past the datagram's
   * end into zeroed space, so both are MAX_PACKET_LEN and on the heap. */
  unsigned char* packet;
  struct message* msg;
  /* A goodbye of our own for the shared PTR record, sent after the
   * library's queue: the library withdraws shared records without one. */
  unsigned char* goodbye;
  int goodbye_len;
};

static void on_conflict(char* name, int type, void* arg) {
  (void)name;
  (void)type;
  (void)arg;
}

struct qor_mdns_shim* qor_mdns_shim_new(void) {
  /* Zeroed, so qor_mdns_shim_free can take a half-built shim: a member not yet made is NULL. */
  struct qor_mdns_shim* s = calloc(1, sizeof *s);
  if (!s) return NULL;
  s->packet = calloc(1, MAX_PACKET_LEN + 1);
  s->msg = calloc(1, sizeof *s->msg);
  s->goodbye = calloc(1, MAX_PACKET_LEN);
  s->d = mdnsd_new(QCLASS_IN, 1000);
  if (!s->packet || !s->msg || !s->goodbye || !s->d) {
    qor_mdns_shim_free(s);
    return NULL;
  }
  return s;
}

void qor_mdns_shim_free(struct qor_mdns_shim* s) {
  if (!s) return;
  if (s->d) mdnsd_free(s->d);
  free(s->instance);
  free(s->packet);
  free(s->msg);
  free(s->goodbye);
  free(s);
}

/* Drops the pointers once the library has been told the records are done. A NULL instance is what
   marks the shim as free for the next publish. */
static void forget(struct qor_mdns_shim* s) {
  s->ptr = s->srv = s->txt = NULL;
  s->n_a = 0;
  free(s->instance);
  s->instance = NULL;
}

int qor_mdns_shim_publish(struct qor_mdns_shim* s, const char* type, const char* instance,
                          const char* host, uint16_t port, const unsigned char* txt, size_t txt_len,
                          const uint32_t* ipv4, size_t n_ipv4) {
  /* The length is cast to unsigned short below, so anything above 65535 is refused first. */
  if (s->instance || txt_len > 0xffff) return -1;
  s->instance = strdup(instance);
  if (!s->instance) return -1;
  s->ptr = mdnsd_shared(s->d, type, QTYPE_PTR, QOR_MDNS_TTL);
  s->srv = mdnsd_unique(s->d, instance, QTYPE_SRV, QOR_MDNS_TTL, on_conflict, NULL);
  s->txt = mdnsd_unique(s->d, instance, QTYPE_TXT, QOR_MDNS_TTL, on_conflict, NULL);
  /* On this and later failures the records made so far stay in the shim, and
     qor_mdns_shim_withdraw takes them away. */
  if (!s->ptr || !s->srv || !s->txt) return -1;
  mdnsd_set_host(s->d, s->ptr, instance);
  mdnsd_set_srv(s->d, s->srv, 0, 0, port, (char*)host);
  mdnsd_set_raw(s->d, s->txt, (const char*)txt, (unsigned short)txt_len);
  /* Addresses past the first QOR_MDNS_MAX_A are left out without an error. */
  for (size_t i = 0; i < n_ipv4 && s->n_a < QOR_MDNS_MAX_A; ++i) {
    mdns_record_t* a = mdnsd_unique(s->d, host, QTYPE_A, QOR_MDNS_TTL, on_conflict, NULL);
    if (!a) return -1;
    struct in_addr ip;
    ip.s_addr = ipv4[i];
    mdnsd_set_ip(s->d, a, ip);
    s->a[s->n_a++] = a;
  }
  return 0;
}

static void queue_ptr_goodbye(struct qor_mdns_shim* s) {
  const mdns_answer_t* ptr = mdnsd_record_data(s->ptr);
  /* The target name is missing if publishing stopped before mdnsd_set_host; there is nothing to
     say goodbye to then. */
  if (!ptr || !ptr->name || !ptr->rdname) return;
  struct message* m = calloc(1, sizeof *m);
  if (!m) return;
  m->_buf = m->_packet + 12; /* past the header, as the library's writer expects */
  m->header.qr = 1;
  m->header.aa = 1;
  /* The last argument is the time to live: zero tells listeners to drop the record. */
  message_an(m, ptr->name, QTYPE_PTR, QCLASS_IN, 0);
  message_rdata_name(m, ptr->rdname);
  const int len = message_packet_len(m);
  if (len > 0 && len <= MAX_PACKET_LEN) {
    memcpy(s->goodbye, message_packet(m), (size_t)len);
    s->goodbye_len = len;
  }
  free(m);
}

int qor_mdns_shim_withdraw(struct qor_mdns_shim* s, const char* instance) {
  if (!s->instance || strcmp(s->instance, instance) != 0) return -1;
  /* Before mdnsd_done, because the goodbye is built from the names the library still holds in this
     record. */
  if (s->ptr) queue_ptr_goodbye(s);
  if (s->ptr) mdnsd_done(s->d, s->ptr);
  if (s->srv) mdnsd_done(s->d, s->srv);
  if (s->txt) mdnsd_done(s->d, s->txt);
  for (size_t i = 0; i < s->n_a; ++i) mdnsd_done(s->d, s->a[i]);
  /* Last, because shutdown passes s->instance itself as `instance`, and this frees it. */
  forget(s);
  return 0;
}

void qor_mdns_shim_shutdown(struct qor_mdns_shim* s) {
  if (s->instance) qor_mdns_shim_withdraw(s, s->instance);
  mdnsd_shutdown(s->d);
}

int qor_mdns_shim_in(struct qor_mdns_shim* s, const unsigned char* bytes, size_t len,
                     uint32_t src_ip, uint16_t src_port) {
  if (len == 0 || len > MAX_PACKET_LEN) return -1;
  /* Clears what the previous datagram left, so a short one is followed by zeros and not by old
     bytes. */
  memset(s->packet, 0, MAX_PACKET_LEN + 1);
  memcpy(s->packet, bytes, len);
  memset(s->msg, 0, sizeof *s->msg);
  if (message_parse(s->msg, s->packet) != 0) return -1;
  /* The library knows only class IN: a question asking for a unicast
   * answer (top bit of the class) is answered on the group instead. */
  for (int i = 0; i < s->msg->qdcount; ++i) s->msg->qd[i].class &= 0x7fff;
  struct in_addr ip;
  ip.s_addr = src_ip;
  /* The library keeps ports in network byte order. */
  mdnsd_in(s->d, s->msg, ip, htons(src_port));
  return 0;
}

long qor_mdns_shim_out(struct qor_mdns_shim* s, unsigned char* buf, size_t cap, uint32_t* ip,
                       uint16_t* port) {
  struct in_addr to;
  unsigned short to_port = 0;
  memset(s->msg, 0, sizeof *s->msg);
  if (mdnsd_out(s->d, s->msg, &to, &to_port) <= 0) {
    /* Only when the library has nothing more to send; the length is zeroed below, so the goodbye
       goes out once. */
    if (s->goodbye_len <= 0) return 0;
    if ((size_t)s->goodbye_len > cap) return -1;
    const long n = s->goodbye_len;
    memcpy(buf, s->goodbye, (size_t)n);
    s->goodbye_len = 0;
    *ip = inet_addr("224.0.0.251");
    *port = 5353;
    return n;
  }
  int len = message_packet_len(s->msg);
  if (len <= 0) return 0;
  if ((size_t)len > cap) return -1;
  memcpy(buf, message_packet(s->msg), (size_t)len);
  *ip = to.s_addr;
  *port = ntohs(to_port);
  return len;
}

long qor_mdns_shim_sleep_ms(struct qor_mdns_shim* s) {
  struct timeval* tv = mdnsd_sleep(s->d);
  if (!tv) return 1000;
  /* Rounded up, so the caller does not wake just before the time is due: 1 s and 1500 us give 1000
     + 2 = 1002 ms. */
  long ms = (long)tv->tv_sec * 1000 + (long)(tv->tv_usec + 999) / 1000;
  return ms < 0 ? 0 : ms;
}
