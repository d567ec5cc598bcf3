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

struct Printer {
  char Serial[MAX_FIELD];
  char Code[MAX_FIELD];
  int Clients;
};

static mosquitto_plugin_id_t *g_pluginId;
static struct Printer g_printers[MAX_PRINTERS];
static int g_printerCount;
static char g_hubSecret[MAX_FIELD];
static int g_clientLimit = 8;
static char g_lineBuf[LINE_LIMIT];
static size_t g_lineLen;
static bool g_lineTooLong;

/* Compares every byte, whatever differs, so the time taken tells nothing of the code. */
static bool sameSecret(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = (unsigned char)(la != lb);
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; i++) diff |= (unsigned char)(a[i] ^ b[i]);
  return diff == 0;
}

static struct Printer *findSerial(const char *serial) {
  for (int i = 0; i < g_printerCount; i++) {
    if (strcmp(g_printers[i].Serial, serial) == 0) return &g_printers[i];
  }
  return NULL;
}

static void sendAway(const char *serial) {
  char user[MAX_FIELD + sizeof(CLIENT_PREFIX)];
  snprintf(user, sizeof user, CLIENT_PREFIX "%s", serial);
  mosquitto_kick_client_by_username(user, false);
}

static void dropPrinter(const char *serial) {
  struct Printer *p = findSerial(serial);
  if (!p) return;
  sendAway(serial);
  *p = g_printers[--g_printerCount];
}

/* A field of a line: printable ASCII without blanks, shorter than MAX_FIELD. */
static bool takeField(char **rest, char *out) {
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

static void applyLine(char *line) {
  char word[MAX_FIELD], a[MAX_FIELD], b[MAX_FIELD];
  char *rest = line;
  if (!takeField(&rest, word)) return;
  if (strcmp(word, "hub") == 0 && takeField(&rest, a)) {
    memcpy(g_hubSecret, a, sizeof g_hubSecret);
  } else if (strcmp(word, "printer") == 0 && takeField(&rest, a) && takeField(&rest, b)) {
    struct Printer *p = findSerial(a);
    /* Sending them away counts them out (onDisconnect). */
    if (p && strcmp(p->Code, b) != 0) sendAway(a);
    if (!p && g_printerCount < MAX_PRINTERS) {
      p = &g_printers[g_printerCount++];
      memset(p, 0, sizeof *p);
      memcpy(p->Serial, a, sizeof p->Serial);
    }
    if (p) memcpy(p->Code, b, sizeof p->Code);
  } else if (strcmp(word, "drop") == 0 && takeField(&rest, a)) {
    dropPrinter(a);
  } else if (strcmp(word, "limit") == 0 && takeField(&rest, a)) {
    int n = atoi(a);
    if (n > 0 && n <= 1000) g_clientLimit = n;
  }
}

/* Reads what the hub has written. A line longer than LINE_LIMIT is dropped whole. */
static void readHub(void) {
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
        g_lineBuf[g_lineLen] = 0;
        if (!g_lineTooLong) applyLine(g_lineBuf);
        g_lineLen = 0;
        g_lineTooLong = false;
      } else if (g_lineLen + 1 < LINE_LIMIT) {
        g_lineBuf[g_lineLen++] = c;
      } else {
        g_lineTooLong = true;
      }
    }
  }
}

static const char *clientSerial(struct mosquitto *client) {
  const char *user = mosquitto_client_username(client);
  if (!user || strncmp(user, CLIENT_PREFIX, strlen(CLIENT_PREFIX)) != 0) return NULL;
  return user + strlen(CLIENT_PREFIX);
}

static bool isHub(struct mosquitto *client) {
  const char *user = mosquitto_client_username(client);
  return user && strcmp(user, HUB_USER) == 0 && g_hubSecret[0];
}

static int onBasicAuth(int event, void *eventData, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_basic_auth *ed = eventData;
  readHub();
  if (!ed->username || !ed->password) return MOSQ_ERR_AUTH;
  if (strcmp(ed->username, HUB_USER) == 0) {
    return g_hubSecret[0] && sameSecret(ed->password, g_hubSecret) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH;
  }
  if (strcmp(ed->username, "bblp") != 0) return MOSQ_ERR_AUTH;
  for (int i = 0; i < g_printerCount; i++) {
    struct Printer *p = &g_printers[i];
    if (!sameSecret(ed->password, p->Code)) continue;
    if (p->Clients >= g_clientLimit) {
      mosquitto_log_printf(MOSQ_LOG_NOTICE, "share: %s has %d clients already", p->Serial, p->Clients);
      return MOSQ_ERR_AUTH;
    }
    char user[MAX_FIELD + sizeof(CLIENT_PREFIX)];
    snprintf(user, sizeof user, CLIENT_PREFIX "%s", p->Serial);
    if (mosquitto_set_username(ed->client, user) != MOSQ_ERR_SUCCESS) return MOSQ_ERR_AUTH;
    p->Clients++;
    return MOSQ_ERR_SUCCESS;
  }
  return MOSQ_ERR_AUTH;
}

static int onDisconnect(int event, void *eventData, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_disconnect *ed = eventData;
  const char *serial = clientSerial(ed->client);
  struct Printer *p = serial ? findSerial(serial) : NULL;
  if (p && p->Clients > 0) p->Clients--;
  return MOSQ_ERR_SUCCESS;
}

/* Whether a subscription could ever bring `topic`: the filter's levels against the topic's. */
static bool couldMatch(const char *filter, const char *topic) {
  bool result = false;
  return mosquitto_topic_matches_sub(filter, topic, &result) == MOSQ_ERR_SUCCESS && result;
}

static int onAclCheck(int event, void *eventData, void *userdata) {
  (void)event;
  (void)userdata;
  struct mosquitto_evt_acl_check *ed = eventData;
  if (isHub(ed->client)) return MOSQ_ERR_SUCCESS;
  const char *serial = clientSerial(ed->client);
  if (!serial || !findSerial(serial) || !ed->topic) return MOSQ_ERR_ACL_DENIED;
  char report[MAX_FIELD + 32], request[MAX_FIELD + 32];
  snprintf(report, sizeof report, "device/%s/report", serial);
  snprintf(request, sizeof request, "device/%s/request", serial);
  switch (ed->access) {
    case MOSQ_ACL_SUBSCRIBE:
      /* Messages are checked one by one as they go out (MOSQ_ACL_READ); a filter that can only
       * name other g_printers is refused at once, as the printer's own broker does. */
      return couldMatch(ed->topic, report) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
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

static int onTick(int event, void *eventData, void *userdata) {
  (void)event;
  (void)eventData;
  (void)userdata;
  readHub();
  return MOSQ_ERR_SUCCESS;
}

int mosquitto_plugin_version(  // NOLINT(readability-identifier-naming): the broker's name
    int supportedVersionCount, const int *supportedVersions) {
  for (int i = 0; i < supportedVersionCount; i++) {
    if (supportedVersions[i] == 5) return 5;
  }
  return -1;
}

int mosquitto_plugin_init(  // NOLINT(readability-identifier-naming)
    mosquitto_plugin_id_t *identifier, void **userdata, struct mosquitto_opt *opts, int optCount) {
  (void)userdata;
  (void)opts;
  (void)optCount;
  g_pluginId = identifier;
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1 || fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == -1) return MOSQ_ERR_UNKNOWN;
  int rc = mosquitto_callback_register(g_pluginId, MOSQ_EVT_BASIC_AUTH, onBasicAuth, NULL, NULL);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_callback_register(g_pluginId, MOSQ_EVT_ACL_CHECK, onAclCheck, NULL, NULL);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_callback_register(g_pluginId, MOSQ_EVT_DISCONNECT, onDisconnect, NULL, NULL);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_callback_register(g_pluginId, MOSQ_EVT_TICK, onTick, NULL, NULL);
  return rc;
}

int mosquitto_plugin_cleanup(  // NOLINT(readability-identifier-naming)
    void *userdata, struct mosquitto_opt *opts, int optCount) {
  (void)userdata;
  (void)opts;
  (void)optCount;
  mosquitto_callback_unregister(g_pluginId, MOSQ_EVT_BASIC_AUTH, onBasicAuth, NULL);
  mosquitto_callback_unregister(g_pluginId, MOSQ_EVT_ACL_CHECK, onAclCheck, NULL);
  mosquitto_callback_unregister(g_pluginId, MOSQ_EVT_DISCONNECT, onDisconnect, NULL);
  mosquitto_callback_unregister(g_pluginId, MOSQ_EVT_TICK, onTick, NULL);
  memset(g_printers, 0, sizeof g_printers);
  memset(g_hubSecret, 0, sizeof g_hubSecret);
  return MOSQ_ERR_SUCCESS;
}
