/* The sign-in and access rules of the broker the hub runs to share its printers' connections
 * (devices/bambu/bambu_share.h), loaded by that mosquitto broker as a plugin.
 *
 * A tool signs in as a printer does it: user "bblp" and the printer's access code; the code says
 * which printer it is for, and the client is known from then on by the user name "bblp@SERIAL".
 * It may read only "device/SERIAL/report" and write only "device/SERIAL/request" (never
 * retained). The hub's own client ("tavlo-hub", with a secret made for each start) may do all.
 *
 * The printers and their codes come from the hub over the broker's standard input, one line each,
 * and live only in memory:
 *   hub SECRET              the hub's own password
 *   printer SERIAL CODE     a shared printer (again: its code changed; its clients are sent away)
 *   drop SERIAL             no longer shared; its clients are sent away
 *   limit N                 the most clients one printer may have at once
 * Lines are read whenever the broker looks at its plugins (every 100 ms or so) and before every
 * sign-in. When the hub goes (end of input) the broker ends too.
 *
 * Runs on the broker's one thread only. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#define MAX_PRINTERS 256
#define MAX_FIELD 128
#define LINE_LIMIT 512
#define HUB_USER "tavlo-hub"
#define CLIENT_PREFIX "bblp@"

struct printer {
  char serial[MAX_FIELD];
  char code[MAX_FIELD];
  int clients;
};

static mosquitto_plugin_id_t *plugin_id;
static struct printer printers[MAX_PRINTERS];
static int printer_count;
static char hub_secret[MAX_FIELD];
static int client_limit = 8;
static char line_buf[LINE_LIMIT];
static size_t line_len;
static bool line_too_long;

/* Compares every byte, whatever differs, so the time taken tells nothing of the code. */
static bool same_secret(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = (unsigned char)(la != lb);
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; i++) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

static struct printer *find_serial(const char *serial) {
  for (int i = 0; i < printer_count; i++) {
    if (strcmp(printers[i].serial, serial) == 0) return &printers[i];
  }
  return NULL;
}

static void send_away(const char *serial) {
  char user[MAX_FIELD + sizeof(CLIENT_PREFIX)];
  snprintf(user, sizeof user, CLIENT_PREFIX "%s", serial);
  mosquitto_kick_client_by_username(user, false);
}

static void drop_printer(const char *serial) {
  struct printer *p = find_serial(serial);
  if (!p) return;
  send_away(serial);
  *p = printers[--printer_count];
}

/* A field of a line: printable ASCII without blanks, shorter than MAX_FIELD. */
static bool take_field(char **rest, char *out) {
  char *s = *rest;
  while (*s == ' ') s++;
  size_t n = 0;
  while (s[n] && s[n] != ' ') {
    if ((unsigned char)s[n] < 0x21 || (unsigned char)s[n] > 0x7e || n + 1 >= MAX_FIELD) return false;
    n++;
  }
  if (n == 0) return false;
  memcpy(out, s, n);
  out[n] = 0;
  *rest = s + n;
  return true;
}

static void apply_line(char *line) {
  char word[MAX_FIELD], a[MAX_FIELD], b[MAX_FIELD];
  char *rest = line;
  if (!take_field(&rest, word)) return;
  if (strcmp(word, "hub") == 0 && take_field(&rest, a)) {
    memcpy(hub_secret, a, sizeof hub_secret);
  } else if (strcmp(word, "printer") == 0 && take_field(&rest, a) && take_field(&rest, b)) {
    struct printer *p = find_serial(a);
    /* Sending them away counts them out (on_disconnect). */
    if (p && strcmp(p->code, b) != 0) send_away(a);
    if (!p && printer_count < MAX_PRINTERS) {
      p = &printers[printer_count++];
      memset(p, 0, sizeof *p);
      memcpy(p->serial, a, sizeof p->serial);
    }
    if (p) memcpy(p->code, b, sizeof p->code);
  } else if (strcmp(word, "drop") == 0 && take_field(&rest, a)) {
    drop_printer(a);
  } else if (strcmp(word, "limit") == 0 && take_field(&rest, a)) {
    int n = atoi(a);
    if (n > 0 && n <= 1000) client_limit = n;
  }
}

/* Reads what the hub has written. A line longer than LINE_LIMIT is dropped whole. */
static void read_hub(void) {
  char buf[1024];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) {
      /* The hub is gone: so is the reason to share. */
      mosquitto_log_printf(MOSQ_LOG_NOTICE, "share: hub gone, stopping");
      raise(SIGTERM);
      return;
    }
    if (n < 0) return; /* EAGAIN: nothing more for now */
    for (ssize_t i = 0; i < n; i++) {
      char c = buf[i];
      if (c == '\n') {
        line_buf[line_len] = 0;
        if (!line_too_long) apply_line(line_buf);
        line_len = 0;
        line_too_long = false;
      } else if (line_len + 1 < LINE_LIMIT) {
        line_buf[line_len++] = c;
      } else {
        line_too_long = true;
      }
    }
  }
}

static const char *client_serial(struct mosquitto *client) {
  const char *user = mosquitto_client_username(client);
  if (!user || strncmp(user, CLIENT_PREFIX, strlen(CLIENT_PREFIX)) != 0) return NULL;
  return user + strlen(CLIENT_PREFIX);
}

static bool is_hub(struct mosquitto *client) {
  const char *user = mosquitto_client_username(client);
  return user && strcmp(user, HUB_USER) == 0 && hub_secret[0];
}

static int on_basic_auth(int event, void *event_data, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_basic_auth *ed = event_data;
  read_hub();
  if (!ed->username || !ed->password) return MOSQ_ERR_AUTH;
  if (strcmp(ed->username, HUB_USER) == 0) {
    return hub_secret[0] && same_secret(ed->password, hub_secret) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH;
  }
  if (strcmp(ed->username, "bblp") != 0) return MOSQ_ERR_AUTH;
  for (int i = 0; i < printer_count; i++) {
    struct printer *p = &printers[i];
    if (!same_secret(ed->password, p->code)) continue;
    if (p->clients >= client_limit) {
      mosquitto_log_printf(MOSQ_LOG_NOTICE, "share: %s has %d clients already", p->serial, p->clients);
      return MOSQ_ERR_AUTH;
    }
    char user[MAX_FIELD + sizeof(CLIENT_PREFIX)];
    snprintf(user, sizeof user, CLIENT_PREFIX "%s", p->serial);
    if (mosquitto_set_username(ed->client, user) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_AUTH;
    p->clients++;
    return MOSQ_ERR_SUCCESS;
  }
  return MOSQ_ERR_AUTH;
}

static int on_disconnect(int event, void *event_data, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_disconnect *ed = event_data;
  const char *serial = client_serial(ed->client);
  struct printer *p = serial ? find_serial(serial) : NULL;
  if (p && p->clients > 0) p->clients--;
  return MOSQ_ERR_SUCCESS;
}

/* Whether a subscription could ever bring `topic`: the filter's levels against the topic's. */
static bool could_match(const char *filter, const char *topic) {
  bool result = false;
  return mosquitto_topic_matches_sub(filter, topic, &result) == MOSQ_ERR_SUCCESS && result;
}

static int on_acl_check(int event, void *event_data, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_acl_check *ed = event_data;
  if (is_hub(ed->client)) return MOSQ_ERR_SUCCESS;
  const char *serial = client_serial(ed->client);
  if (!serial || !find_serial(serial) || !ed->topic) return MOSQ_ERR_ACL_DENIED;
  char report[MAX_FIELD + 32], request[MAX_FIELD + 32];
  snprintf(report, sizeof report, "device/%s/report", serial);
  snprintf(request, sizeof request, "device/%s/request", serial);
  switch (ed->access) {
    case MOSQ_ACL_SUBSCRIBE:
      /* Messages are checked one by one as they go out (MOSQ_ACL_READ); a filter that can only
       * name other printers is refused at once, as the printer's own broker does. */
      return could_match(ed->topic, report) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
    case MOSQ_ACL_READ:
      return strcmp(ed->topic, report) == 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
    case MOSQ_ACL_WRITE:
      /* A retained request would reach the printer again whenever the hub connects anew. */
      return strcmp(ed->topic, request) == 0 && !ed->retain ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
    case MOSQ_ACL_UNSUBSCRIBE:
      return MOSQ_ERR_SUCCESS;
    default:
      return MOSQ_ERR_ACL_DENIED;
  }
}

static int on_tick(int event, void *event_data, void *userdata) {
  (void)event;
  (void)event_data;
  (void)userdata;
  read_hub();
  return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_version(int supported_version_count, const int *supported_versions) {
  for (int i = 0; i < supported_version_count; i++) {
    if (supported_versions[i] == 5) return 5;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t *identifier, void **userdata, struct mosquitto_opt *opts,
                          int opt_count) {
  (void)userdata;
  (void)opts;
  (void)opt_count;
  plugin_id = identifier;
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == -1) return MOSQ_ERR_UNKNOWN;
  int rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL, NULL);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL, NULL);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, NULL, NULL);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_callback_register(plugin_id, MOSQ_EVT_TICK, on_tick, NULL, NULL);
  return rc;
}

int mosquitto_plugin_cleanup(void *userdata, struct mosquitto_opt *opts, int opt_count) {
  (void)userdata;
  (void)opts;
  (void)opt_count;
  mosquitto_callback_unregister(plugin_id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL);
  mosquitto_callback_unregister(plugin_id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL);
  mosquitto_callback_unregister(plugin_id, MOSQ_EVT_DISCONNECT, on_disconnect, NULL);
  mosquitto_callback_unregister(plugin_id, MOSQ_EVT_TICK, on_tick, NULL);
  memset(printers, 0, sizeof printers);
  memset(hub_secret, 0, sizeof hub_secret);
  return MOSQ_ERR_SUCCESS;
}
