/*
 * usbfsbridge: vtoken's tokens as real USB devices for the real libusb.
 *
 *   usbfsbridge --socket VTOKEN_SOCKET [--preload LIB]... [--timeout S] -- PROGRAM ARGS...
 *
 * Builds a umockdev test bed holding a root hub and, for every token vtoken
 * plays, a USB device in sysfs (busnum, devnum, speed, the raw "descriptors"
 * vtoken reports) with its usbfs node /dev/bus/usb/BBB/DDD.  An ioctl handler
 * on each node answers the usbfs requests libusb makes (capabilities, claim
 * and release, the kernel-driver requests, URB submit/reap/discard, the
 * synchronous control and bulk requests, clear halt, reset) by forwarding
 * each one to vtoken over its socket, in the frames of the virtual bus
 * (tools/vtoken/PROTOCOL.md): each open file of a node is one vtoken
 * connection with one handle, as each libusb handle is one usbfs file.
 * Tokens inserted or removed while the program runs become "add" and
 * "remove" uevents, which libusb's udev monitor turns into hot-plug events.
 *
 * PROGRAM runs with umockdev's preload library (after the --preload ones:
 * a sanitized program needs its sanitizer runtime first) and UMOCKDEV_DIR
 * naming the test bed.  The bridge ends with the program's exit code, and
 * kills a program still running after the time-out (default 240 s).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <umockdev.h>
#include <unistd.h>

extern char** environ;

/* ---- the virtual bus wire (little-endian, length-prefixed) ---------------- */

enum {
    OP_HELLO = 0x01,
    OP_HOTPLUG_REGISTER = 0x03,
    OP_HANDLE_EVENTS = 0x04,
    OP_OPEN = 0x10,
    OP_CLOSE = 0x11,
    OP_KERNEL_DRIVER_ACTIVE = 0x12,
    OP_DETACH_KERNEL_DRIVER = 0x13,
    OP_ATTACH_KERNEL_DRIVER = 0x14,
    OP_CLAIM_INTERFACE = 0x15,
    OP_RELEASE_INTERFACE = 0x16,
    OP_CONTROL_TRANSFER = 0x20,
    OP_BULK_TRANSFER = 0x21,
    OP_CLEAR_HALT = 0x22,
    OP_REPLY = 0x80,
};

/* libusb error codes as they cross the wire */
enum { E_IO = -1, E_PARAM = -2, E_ACCESS = -3, E_NODEV = -4, E_NOTFOUND = -5, E_BUSY = -6, E_TIMEOUT = -7,
       E_OVERFLOW = -8, E_PIPE = -9 };

#define MAX_MESSAGE (1u << 20)
/* The longest a single bulk read waits at vtoken before the bridge looks
 * whether libusb has discarded the URB meanwhile (its own time-out). */
#define BULK_SLICE_MS 500u

static uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
static void put16(GByteArray* b, uint16_t v)
{
    uint8_t x[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    g_byte_array_append(b, x, 2);
}
static void put32(GByteArray* b, uint32_t v)
{
    uint8_t x[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    g_byte_array_append(b, x, 4);
}
static void put8(GByteArray* b, uint8_t v) { g_byte_array_append(b, &v, 1); }

static int write_all(int fd, const uint8_t* p, size_t n)
{
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int read_all(int fd, uint8_t* p, size_t n)
{
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

/* A request: the opcode, then its fields. */
static GByteArray* request(uint8_t op)
{
    GByteArray* b = g_byte_array_new();
    put32(b, 0);
    put8(b, op);
    return b;
}

/* Sends a request and reads its reply.  Returns the reply's status and the
 * fields after it in *body (NULL allowed); E_IO when the connection fails. */
static int32_t call(int fd, GByteArray* req, GBytes** body)
{
    const uint8_t op = req->data[4];
    const uint32_t n = req->len - 4;
    for (int i = 0; i < 4; ++i) req->data[i] = (uint8_t)(n >> (8 * i));
    int rc = write_all(fd, req->data, req->len);
    g_byte_array_unref(req);
    if (body) *body = NULL;
    if (rc != 0) return E_IO;
    uint8_t head[4];
    if (read_all(fd, head, 4) != 0) return E_IO;
    const uint32_t len = get32(head);
    if (len < 5 || len > MAX_MESSAGE) return E_IO;
    uint8_t* msg = g_malloc(len);
    if (read_all(fd, msg, len) != 0 || msg[0] != (op | OP_REPLY)) {
        g_free(msg);
        return E_IO;
    }
    const int32_t status = (int32_t)get32(msg + 1);
    if (body) *body = g_bytes_new(msg + 5, len - 5);
    g_free(msg);
    return status;
}

static int bus_connect(const char* path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof a.sun_path) {
        close(fd);
        return -1;
    }
    strcpy(a.sun_path, path);
    /* vtoken bounds every wait at 120 s; a peer silent for longer is gone. */
    struct timeval tv = {130, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    GByteArray* req = request(OP_HELLO);
    put32(req, 0x4E4B5456);
    put16(req, 1);
    if (call(fd, req, NULL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* ---- devices ---------------------------------------------------------------- */

typedef struct {
    uint32_t id;
    uint8_t bus, address, nports, ports[7];
    uint8_t itfClass;
    GBytes* descriptors; /* device descriptor, then each configuration set */
    char serial[65];
    char sysname[32];
    char syspath[128];
    char devnode[64];
    gint removed;
} Device;

static const char* g_socket;
static UMockdevTestbed* g_testbed;
static GMutex g_devicesLock;
static GHashTable* g_byNode; /* devnode -> Device*, kept for the whole run */
static GHashTable* g_byId;   /* id -> Device* while attached */
static UMockdevIoctlBase* g_handler;
static char* g_rootDir;

/* Parses one device record; returns bytes used, 0 when malformed. */
static size_t parse_record(const uint8_t* p, size_t n, Device* d)
{
    memset(d, 0, sizeof *d);
    if (n < 4 + 3 + 7 + 18 + 1) return 0;
    d->id = get32(p);
    d->bus = p[4];
    /* Address 1 of the bus is its root hub here: tokens come after it. */
    d->address = (uint8_t)(p[5] + 1);
    d->nports = p[6];
    if (d->nports < 1 || d->nports > 7) return 0;
    memcpy(d->ports, p + 7, 7);
    size_t at = 14;
    GByteArray* desc = g_byte_array_new();
    g_byte_array_append(desc, p + at, 18);
    at += 18;
    const uint8_t nconf = p[at++];
    for (uint8_t c = 0; c < nconf; ++c) {
        if (at + 2 > n) goto bad;
        const uint16_t t = get16(p + at);
        at += 2;
        if (at + t > n) goto bad;
        if (c == 0 && t >= 9 + 9) d->itfClass = p[at + 9 + 5];
        g_byte_array_append(desc, p + at, t);
        at += t;
    }
    if (at + 2 > n) goto bad;
    {
        const uint16_t sl = get16(p + at);
        at += 2;
        if (at + sl > n || sl >= sizeof d->serial) goto bad;
        memcpy(d->serial, p + at, sl);
        at += sl;
    }
    d->descriptors = g_byte_array_free_to_bytes(desc);
    return at;
bad:
    g_byte_array_unref(desc);
    return 0;
}

static char* hex(const uint8_t* p, size_t n)
{
    char* s = g_malloc(2 * n + 1);
    for (size_t i = 0; i < n; ++i) sprintf(s + 2 * i, "%02x", p[i]);
    s[2 * n] = 0;
    return s;
}

/* A root hub, so that each token has the parent libusb expects. */
static void add_root_hub(void)
{
    static const uint8_t hub[] = {
        18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x01, 3, 2, 1, 1,
        9, 2, 25, 0, 1, 1, 0, 0xe0, 0,
        9, 4, 0, 0, 1, 9, 0, 0, 0,
        7, 5, 0x81, 3, 4, 0, 12,
    };
    char* h = hex(hub, sizeof hub);
    char* text = g_strdup_printf(
        "P: /devices/usb1\nN: bus/usb/001/001\nE: SUBSYSTEM=usb\nE: DEVNAME=/dev/bus/usb/001/001\n"
        "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=001\nE: PRODUCT=1d6b/2/100\n"
        "A: busnum=1\\n\nA: devnum=1\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
        "A: bNumConfigurations=1\\n\nA: idVendor=1d6b\\n\nA: idProduct=0002\\n\nA: maxchild=127\\n\n"
        "H: descriptors=%s\n",
        h);
    GError* err = NULL;
    if (!umockdev_testbed_add_from_string(g_testbed, text, &err)) {
        g_printerr("usbfsbridge: root hub: %s\n", err->message);
        exit(2);
    }
    g_free(text);
    g_free(h);
}

static void device_arrived(const Device* rec, gboolean announce)
{
    Device* d = g_new(Device, 1);
    *d = *rec;
    GString* name = g_string_new(NULL);
    g_string_printf(name, "%u-%u", d->bus, d->ports[0]);
    for (uint8_t i = 1; i < d->nports; ++i) g_string_append_printf(name, ".%u", d->ports[i]);
    g_strlcpy(d->sysname, name->str, sizeof d->sysname);
    g_string_free(name, TRUE);
    snprintf(d->syspath, sizeof d->syspath, "/sys/devices/usb%u/%s", d->bus, d->sysname);
    snprintf(d->devnode, sizeof d->devnode, "/dev/bus/usb/%03u/%03u", d->bus, d->address);

    gsize len = 0;
    const uint8_t* raw = g_bytes_get_data(d->descriptors, &len);
    char* h = hex(raw, len);
    char* text = g_strdup_printf(
        "P: /devices/usb%u/%s\nN: bus/usb/%03u/%03u\nE: SUBSYSTEM=usb\nE: DEVNAME=%s\nE: DEVTYPE=usb_device\n"
        "E: DRIVER=usb\nE: BUSNUM=%03u\nE: DEVNUM=%03u\nE: PRODUCT=%x/%x/%x\nE: ID_SERIAL_SHORT=%s\n"
        "A: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
        "A: bNumConfigurations=%u\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: serial=%s\\n\n"
        "A: devpath=%s\\n\nH: descriptors=%s\n",
        d->bus, d->sysname, d->bus, d->address, d->devnode, d->bus, d->address, get16(raw + 8), get16(raw + 10),
        get16(raw + 12), d->serial, d->bus, d->address, raw[17], get16(raw + 8), get16(raw + 10), d->serial,
        d->sysname + 2, h);
    g_free(h);

    /* The handler is attached before the uevent announces the node, so no
     * client can open it unanswered. */
    char* nodePath = g_build_filename(g_rootDir, d->devnode, NULL);
    char* nodeDir = g_path_get_dirname(nodePath);
    g_mkdir_with_parents(nodeDir, 0755);
    g_file_set_contents(nodePath, "", 0, NULL);
    g_free(nodeDir);
    g_free(nodePath);
    g_mutex_lock(&g_devicesLock);
    g_hash_table_replace(g_byNode, g_strdup(d->devnode), d);
    g_hash_table_replace(g_byId, GUINT_TO_POINTER(d->id), d);
    g_mutex_unlock(&g_devicesLock);
    GError* err = NULL;
    if (!umockdev_testbed_attach_ioctl(g_testbed, d->devnode, g_handler, &err)) {
        g_printerr("usbfsbridge: attach %s: %s\n", d->devnode, err->message);
        g_clear_error(&err);
    }
    if (!umockdev_testbed_add_from_string(g_testbed, text, &err)) {
        g_printerr("usbfsbridge: add %s: %s\n", d->sysname, err->message);
        g_clear_error(&err);
    }
    (void)announce; /* adding a device synthesizes its "add" uevent */
    g_free(text);
}

static void device_left(uint32_t id)
{
    g_mutex_lock(&g_devicesLock);
    Device* d = g_hash_table_lookup(g_byId, GUINT_TO_POINTER(id));
    if (d) g_hash_table_remove(g_byId, GUINT_TO_POINTER(id));
    g_mutex_unlock(&g_devicesLock);
    if (!d) return;
    g_atomic_int_set(&d->removed, 1);
    /* The uevent is read from the device's sysfs entry: announce first. */
    umockdev_testbed_uevent(g_testbed, d->syspath, "remove");
    umockdev_testbed_remove_device(g_testbed, d->syspath);
}

/* Reads hot-plug notices; waits up to timeoutMs for the first. */
static int pump_hotplug(int fd, uint32_t timeoutMs, gboolean announce)
{
    GByteArray* req = request(OP_HANDLE_EVENTS);
    put32(req, timeoutMs);
    GBytes* body = NULL;
    int32_t st = call(fd, req, &body);
    if (st < 0 || !body) return -1;
    gsize n = 0;
    const uint8_t* p = g_bytes_get_data(body, &n);
    if (n < 4) {
        g_bytes_unref(body);
        return -1;
    }
    uint32_t count = get32(p);
    size_t at = 4;
    for (uint32_t i = 0; i < count && at < n; ++i) {
        const uint8_t event = p[at++];
        Device rec;
        size_t used = parse_record(p + at, n - at, &rec);
        if (!used) break;
        at += used;
        if (event == 1) {
            device_arrived(&rec, announce);
        } else {
            device_left(rec.id);
        }
        if (rec.descriptors && event != 1) g_bytes_unref(rec.descriptors);
    }
    g_bytes_unref(body);
    return 0;
}

/* ---- one open usbfs file ---------------------------------------------------- */

typedef struct {
    UMockdevIoctlData* urb;    /* the client's struct usbdevfs_urb */
    UMockdevIoctlData* buffer; /* its buffer */
    gint discarded;
    int status;
    int actual;
} Urb;

typedef struct {
    Device* device;
    int fd;          /* this file's own vtoken connection */
    uint32_t handle; /* and its handle there */
    GMutex busLock;  /* one request at a time on the connection */
    GMutex lock;
    GCond wake;
    /* Endpoints (bit = number, +16 for IN) whose queue the last error or
     * refused short read stopped: continuation URBs behind it are cancelled
     * unsent, as the kernel does. */
    uint32_t stoppedEndpoints;
    GQueue submitted, reaped;
    Urb* current;
    UMockdevIoctlClient* waitingReap; /* a blocking REAPURB */
    gboolean stop;
    GThread* worker;
} OpenFile;

static const char* kFileKey = "usbfsbridge-file";

static int32_t file_call(OpenFile* f, GByteArray* req, GBytes** body)
{
    g_mutex_lock(&f->busLock);
    int32_t st = f->fd >= 0 ? call(f->fd, req, body) : (g_byte_array_unref(req), E_NODEV);
    g_mutex_unlock(&f->busLock);
    return st;
}

static int32_t simple(OpenFile* f, uint8_t op, uint8_t arg)
{
    GByteArray* req = request(op);
    put32(req, f->handle);
    put8(req, arg);
    return file_call(f, req, NULL);
}

/* A control transfer: setup packet fields, data in/out of buf. */
static int32_t do_control(OpenFile* f, const uint8_t* setup, uint8_t* buf, uint16_t room, uint32_t timeoutMs)
{
    const uint16_t wLength = get16(setup + 6) < room ? get16(setup + 6) : room;
    GByteArray* req = request(OP_CONTROL_TRANSFER);
    put32(req, f->handle);
    put8(req, setup[0]);
    put8(req, setup[1]);
    put16(req, get16(setup + 2));
    put16(req, get16(setup + 4));
    put16(req, wLength);
    put32(req, timeoutMs);
    if (!(setup[0] & 0x80)) g_byte_array_append(req, buf, wLength);
    GBytes* body = NULL;
    int32_t st = file_call(f, req, &body);
    if (st > 0 && (setup[0] & 0x80) && body) {
        gsize n = 0;
        const uint8_t* p = g_bytes_get_data(body, &n);
        if ((gsize)st > n || st > wLength) st = E_OVERFLOW;
        else memcpy(buf, p, (size_t)st);
    }
    if (body) g_bytes_unref(body);
    return st;
}

/* A bulk or interrupt transfer; *done gets the bytes moved. */
static int32_t do_bulk(OpenFile* f, uint8_t ep, uint8_t* buf, uint32_t len, uint32_t timeoutMs, int* done)
{
    *done = 0;
    GByteArray* req = request(OP_BULK_TRANSFER);
    put32(req, f->handle);
    put8(req, ep);
    put32(req, len);
    put32(req, timeoutMs);
    if (!(ep & 0x80)) g_byte_array_append(req, buf, len);
    GBytes* body = NULL;
    int32_t st = file_call(f, req, &body);
    if (body) {
        gsize n = 0;
        const uint8_t* p = g_bytes_get_data(body, &n);
        if (n >= 4) {
            uint32_t moved = get32(p);
            if (moved > len || ((ep & 0x80) && moved > n - 4)) {
                st = E_OVERFLOW;
            } else {
                if (ep & 0x80) memcpy(buf, p + 4, moved);
                *done = (int)moved;
            }
        }
        g_bytes_unref(body);
    }
    return st;
}

/* A vtoken (libusb) error as the URB status the kernel would give. */
static int urb_status(int32_t st)
{
    switch (st) {
    case E_NODEV: return -ENODEV;
    case E_PIPE: return -EPIPE;
    case E_OVERFLOW: return -EOVERFLOW;
    case E_TIMEOUT: return -ETIMEDOUT;
    default: return -EPROTO;
    }
}

/* A vtoken error as the errno of a synchronous usbfs request. */
static int sync_errno(int32_t st, int notFound)
{
    switch (st) {
    case E_NODEV: return ENODEV;
    case E_NOTFOUND: return notFound;
    case E_BUSY: return EBUSY;
    case E_PIPE: return EPIPE;
    case E_TIMEOUT: return ETIMEDOUT;
    case E_PARAM: return EINVAL;
    case E_ACCESS: return EACCES;
    case E_OVERFLOW: return EOVERFLOW;
    default: return EIO;
    }
}

static void run_urb(OpenFile* f, Urb* u)
{
    struct usbdevfs_urb* urb = (struct usbdevfs_urb*)u->urb->data;
    uint8_t* buf = u->buffer ? u->buffer->data : NULL;
    const int len = u->buffer ? u->buffer->data_len : 0;
    if (g_atomic_int_get(&f->device->removed)) {
        u->status = -ENODEV;
        return;
    }
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (len < 8) {
            u->status = -EINVAL;
            return;
        }
        int32_t st = do_control(f, buf, buf + 8, (uint16_t)MIN(len - 8, 0xFFFF), 5000);
        if (st >= 0) u->actual = st;
        else u->status = urb_status(st);
        return;
    }
    /* Bulk and interrupt.  libusb splits a long read into several URBs,
     * the first ones refusing a short packet and the later ones marked as
     * continuations: after a short packet the kernel cancels those, so the
     * next message of the token is not read into them. */
    const gboolean in = (urb->endpoint & 0x80) != 0;
    const uint32_t bit = 1u << ((urb->endpoint & 0x0F) + (in ? 16 : 0));
    if (!(urb->flags & USBDEVFS_URB_BULK_CONTINUATION)) f->stoppedEndpoints &= ~bit;
    else if (f->stoppedEndpoints & bit) {
        u->status = -ECONNRESET;
        return;
    }
    /* A read waits at vtoken in slices, so that a URB libusb discards on its
     * own time-out ends soon after. */
    for (;;) {
        int done = 0;
        int32_t st = do_bulk(f, urb->endpoint, buf, (uint32_t)len, in ? BULK_SLICE_MS : 5000, &done);
        if (st == E_TIMEOUT && in && done == 0) {
            if (g_atomic_int_get(&u->discarded)) {
                u->status = -ENOENT;
                return;
            }
            continue;
        }
        u->actual = done;
        if (st < 0) u->status = urb_status(st);
        else if (in && done < len && (urb->flags & USBDEVFS_URB_SHORT_NOT_OK)) u->status = -EREMOTEIO;
        if (u->status) f->stoppedEndpoints |= bit;
        return;
    }
}

/* Hands a finished URB back through the REAPURB argument slot. */
static void give_urb(UMockdevIoctlClient* client, Urb* u)
{
    struct usbdevfs_urb* urb = (struct usbdevfs_urb*)u->urb->data;
    urb->status = u->status;
    urb->actual_length = u->actual;
    GError* err = NULL;
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), &err);
    if (!slot) {
        g_clear_error(&err);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
    } else {
        umockdev_ioctl_data_set_ptr(slot, 0, u->urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
    }
    if (u->buffer) g_object_unref(u->buffer);
    g_object_unref(u->urb);
    g_free(u);
}

static gpointer worker_main(gpointer data)
{
    OpenFile* f = data;
    g_mutex_lock(&f->lock);
    for (;;) {
        while (!f->stop && g_queue_is_empty(&f->submitted)) g_cond_wait(&f->wake, &f->lock);
        if (f->stop) break;
        Urb* u = g_queue_pop_head(&f->submitted);
        f->current = u;
        g_mutex_unlock(&f->lock);
        run_urb(f, u);
        g_mutex_lock(&f->lock);
        f->current = NULL;
        if (f->waitingReap) {
            UMockdevIoctlClient* c = f->waitingReap;
            f->waitingReap = NULL;
            give_urb(c, u);
            g_object_unref(c);
        } else {
            g_queue_push_tail(&f->reaped, u);
        }
    }
    g_mutex_unlock(&f->lock);
    return NULL;
}

static void free_urb(gpointer p)
{
    Urb* u = p;
    if (u->buffer) g_object_unref(u->buffer);
    g_object_unref(u->urb);
    g_free(u);
}

static void on_connected(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer unused)
{
    (void)base;
    (void)unused;
    OpenFile* f = g_new0(OpenFile, 1);
    f->fd = -1;
    g_mutex_init(&f->busLock);
    g_mutex_init(&f->lock);
    g_cond_init(&f->wake);
    g_queue_init(&f->submitted);
    g_queue_init(&f->reaped);
    g_mutex_lock(&g_devicesLock);
    f->device = g_hash_table_lookup(g_byNode, umockdev_ioctl_client_get_devnode(client));
    g_mutex_unlock(&g_devicesLock);
    if (f->device && !g_atomic_int_get(&f->device->removed)) {
        f->fd = bus_connect(g_socket);
        if (f->fd >= 0) {
            GByteArray* req = request(OP_OPEN);
            put32(req, f->device->id);
            GBytes* body = NULL;
            if (call(f->fd, req, &body) == 0 && body && g_bytes_get_size(body) >= 4)
                f->handle = get32(g_bytes_get_data(body, NULL));
            if (body) g_bytes_unref(body);
        }
    }
    f->worker = g_thread_new("urbs", worker_main, f);
    g_object_set_data(G_OBJECT(client), kFileKey, f);
}

static void on_vanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer unused)
{
    (void)base;
    (void)unused;
    OpenFile* f = g_object_steal_data(G_OBJECT(client), kFileKey);
    if (!f) return;
    g_mutex_lock(&f->lock);
    f->stop = TRUE;
    if (f->current) g_atomic_int_set(&f->current->discarded, 1);
    g_cond_signal(&f->wake);
    g_mutex_unlock(&f->lock);
    g_thread_join(f->worker);
    if (f->fd >= 0) {
        if (f->handle) {
            GByteArray* req = request(OP_CLOSE);
            put32(req, f->handle);
            call(f->fd, req, NULL);
        }
        close(f->fd);
    }
    if (f->waitingReap) g_object_unref(f->waitingReap);
    g_queue_clear_full(&f->submitted, free_urb);
    g_queue_clear_full(&f->reaped, free_urb);
    g_mutex_clear(&f->busLock);
    g_mutex_clear(&f->lock);
    g_cond_clear(&f->wake);
    g_free(f);
}

#define DONE(res, err)                                       \
    do {                                                     \
        umockdev_ioctl_client_complete(client, (res), (err)); \
        return TRUE;                                         \
    } while (0)

static UMockdevIoctlData* resolve_arg(UMockdevIoctlClient* client, size_t len)
{
    GError* err = NULL;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, len, &err);
    g_clear_error(&err);
    return d;
}

static gboolean handle_urb_ioctl(OpenFile* f, UMockdevIoctlClient* client, gulong request)
{
    if (request == USBDEVFS_SUBMITURB) {
        if (g_atomic_int_get(&f->device->removed)) DONE(-1, ENODEV);
        UMockdevIoctlData* urbData = resolve_arg(client, sizeof(struct usbdevfs_urb));
        if (!urbData) DONE(-1, EFAULT);
        struct usbdevfs_urb* urb = (struct usbdevfs_urb*)urbData->data;
        if ((urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->type != USBDEVFS_URB_TYPE_BULK &&
             urb->type != USBDEVFS_URB_TYPE_INTERRUPT) ||
            urb->buffer_length < 0) {
            g_object_unref(urbData);
            DONE(-1, EINVAL);
        }
        Urb* u = g_new0(Urb, 1);
        u->urb = urbData;
        if (urb->buffer_length > 0) {
            GError* err = NULL;
            u->buffer = umockdev_ioctl_data_resolve(urbData, offsetof(struct usbdevfs_urb, buffer),
                                                    (gsize)urb->buffer_length, &err);
            g_clear_error(&err);
            if (!u->buffer) {
                free_urb(u);
                DONE(-1, EFAULT);
            }
        }
        urb->status = 0;
        urb->actual_length = 0;
        g_mutex_lock(&f->lock);
        g_queue_push_tail(&f->submitted, u);
        g_cond_signal(&f->wake);
        g_mutex_unlock(&f->lock);
        DONE(0, 0);
    }
    if (request == USBDEVFS_DISCARDURB) {
        /* The argument is the URB's address itself. */
        gulong addr = 0;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        memcpy(&addr, arg->data, MIN(sizeof addr, (size_t)arg->data_len));
        g_mutex_lock(&f->lock);
        int rc = EINVAL;
        if (f->current && f->current->urb->client_addr == addr) {
            g_atomic_int_set(&f->current->discarded, 1);
            rc = 0;
        } else {
            for (GList* l = f->submitted.head; l; l = l->next) {
                Urb* u = l->data;
                if (u->urb->client_addr != addr) continue;
                g_queue_delete_link(&f->submitted, l);
                u->status = -ENOENT;
                g_queue_push_tail(&f->reaped, u);
                rc = 0;
                break;
            }
        }
        g_mutex_unlock(&f->lock);
        DONE(rc ? -1 : 0, rc);
    }
    /* REAPURB and REAPURBNDELAY */
    g_mutex_lock(&f->lock);
    Urb* u = g_queue_pop_head(&f->reaped);
    if (!u && request == USBDEVFS_REAPURB && !g_atomic_int_get(&f->device->removed)) {
        if (f->waitingReap) g_object_unref(f->waitingReap);
        f->waitingReap = g_object_ref(client);
        g_mutex_unlock(&f->lock);
        return TRUE; /* completed by the worker */
    }
    g_mutex_unlock(&f->lock);
    if (!u) DONE(-1, g_atomic_int_get(&f->device->removed) ? ENODEV : EAGAIN);
    give_urb(client, u);
    return TRUE;
}

static gboolean on_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer unused)
{
    (void)base;
    (void)unused;
    OpenFile* f = g_object_get_data(G_OBJECT(client), kFileKey);
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (!f || !f->device) DONE(-1, ENODEV);

    switch (request) {
    case USBDEVFS_SUBMITURB:
    case USBDEVFS_DISCARDURB:
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return handle_urb_ioctl(f, client, request);
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = resolve_arg(client, sizeof(uint32_t));
        if (!d) DONE(-1, EFAULT);
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        memcpy(d->data, &caps, sizeof caps);
        g_object_unref(d);
        DONE(0, 0);
    }
    case USBDEVFS_GET_SPEED:
        DONE(3 /* USB_SPEED_HIGH */, 0);
    default:
        break;
    }
    if (g_atomic_int_get(&f->device->removed) || f->fd < 0 || !f->handle) DONE(-1, ENODEV);

    switch (request) {
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* d = resolve_arg(client, sizeof(unsigned int));
        if (!d) DONE(-1, EFAULT);
        unsigned int v;
        memcpy(&v, d->data, sizeof v);
        g_object_unref(d);
        const uint8_t op = request == USBDEVFS_CLAIMINTERFACE     ? OP_CLAIM_INTERFACE
                           : request == USBDEVFS_RELEASEINTERFACE ? OP_RELEASE_INTERFACE
                                                                  : OP_CLEAR_HALT;
        int32_t st = simple(f, op, (uint8_t)v);
        if (st < 0) DONE(-1, sync_errno(st, request == USBDEVFS_RELEASEINTERFACE ? EINVAL : ENOENT));
        DONE(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d = resolve_arg(client, sizeof(struct usbdevfs_getdriver));
        if (!d) DONE(-1, EFAULT);
        struct usbdevfs_getdriver* g = (struct usbdevfs_getdriver*)d->data;
        int32_t st = simple(f, OP_KERNEL_DRIVER_ACTIVE, (uint8_t)g->interface);
        if (st == 1) {
            g_strlcpy(g->driver, f->device->itfClass == 8 ? "usb-storage" : f->device->itfClass == 3 ? "usbhid" : "vtoken",
                      sizeof g->driver);
        }
        g_object_unref(d);
        if (st == 1) DONE(0, 0);
        DONE(-1, st == 0 ? ENODATA : sync_errno(st, ENODATA));
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = resolve_arg(client, sizeof(struct usbdevfs_ioctl));
        if (!d) DONE(-1, EFAULT);
        struct usbdevfs_ioctl io;
        memcpy(&io, d->data, sizeof io);
        g_object_unref(d);
        if ((unsigned)io.ioctl_code != USBDEVFS_DISCONNECT && (unsigned)io.ioctl_code != USBDEVFS_CONNECT)
            DONE(-1, ENOTTY);
        int32_t st = simple(f, (unsigned)io.ioctl_code == USBDEVFS_DISCONNECT ? OP_DETACH_KERNEL_DRIVER
                                                                              : OP_ATTACH_KERNEL_DRIVER,
                            (uint8_t)io.ifno);
        if (st < 0) DONE(-1, sync_errno(st, ENODATA));
        DONE(0, 0);
    }
    case USBDEVFS_CONTROL: {
        UMockdevIoctlData* d = resolve_arg(client, sizeof(struct usbdevfs_ctrltransfer));
        if (!d) DONE(-1, EFAULT);
        struct usbdevfs_ctrltransfer* c = (struct usbdevfs_ctrltransfer*)d->data;
        uint8_t setup[8] = {c->bRequestType, c->bRequest, (uint8_t)c->wValue, (uint8_t)(c->wValue >> 8),
                            (uint8_t)c->wIndex, (uint8_t)(c->wIndex >> 8), (uint8_t)c->wLength,
                            (uint8_t)(c->wLength >> 8)};
        UMockdevIoctlData* data = NULL;
        if (c->wLength) {
            GError* err = NULL;
            data = umockdev_ioctl_data_resolve(d, offsetof(struct usbdevfs_ctrltransfer, data), c->wLength, &err);
            g_clear_error(&err);
            if (!data) {
                g_object_unref(d);
                DONE(-1, EFAULT);
            }
        }
        uint8_t none = 0;
        int32_t st = do_control(f, setup, data ? data->data : &none, c->wLength, c->timeout);
        if (data) g_object_unref(data);
        g_object_unref(d);
        if (st < 0) DONE(-1, sync_errno(st, ENOENT));
        DONE(st, 0);
    }
    case USBDEVFS_BULK: {
        UMockdevIoctlData* d = resolve_arg(client, sizeof(struct usbdevfs_bulktransfer));
        if (!d) DONE(-1, EFAULT);
        struct usbdevfs_bulktransfer* b = (struct usbdevfs_bulktransfer*)d->data;
        UMockdevIoctlData* data = NULL;
        if (b->len) {
            GError* err = NULL;
            data = umockdev_ioctl_data_resolve(d, offsetof(struct usbdevfs_bulktransfer, data), b->len, &err);
            g_clear_error(&err);
            if (!data) {
                g_object_unref(d);
                DONE(-1, EFAULT);
            }
        }
        uint8_t none = 0;
        int done = 0;
        int32_t st = do_bulk(f, (uint8_t)b->ep, data ? data->data : &none, b->len, b->timeout, &done);
        if (data) g_object_unref(data);
        g_object_unref(d);
        if (st < 0) DONE(-1, sync_errno(st, ENOENT));
        DONE(done, 0);
    }
    case USBDEVFS_RESET:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
        /* One configuration, one alternate setting, nothing to reset at vtoken. */
        DONE(0, 0);
    default:
        DONE(-1, ENOTTY);
    }
}

/* ---- the program under the mock -------------------------------------------- */

static volatile sig_atomic_t g_stopSignal;
static void on_signal(int sig) { g_stopSignal = sig; }

static void usage(void)
{
    g_printerr("usage: usbfsbridge --socket VTOKEN_SOCKET [--preload LIB]... [--timeout S] -- PROGRAM ARGS...\n");
    exit(2);
}

int main(int argc, char** argv)
{
    GPtrArray* preload = g_ptr_array_new();
    int timeoutS = 240;
    int at = 1;
    for (; at < argc; ++at) {
        if (!strcmp(argv[at], "--") ) {
            ++at;
            break;
        }
        if (at + 1 >= argc) usage();
        if (!strcmp(argv[at], "--socket")) g_socket = argv[++at];
        else if (!strcmp(argv[at], "--preload")) g_ptr_array_add(preload, argv[++at]);
        else if (!strcmp(argv[at], "--timeout")) timeoutS = atoi(argv[++at]);
        else usage();
    }
    if (!g_socket || at >= argc || argv[at][0] != '/' || timeoutS <= 0) usage();

    /* umockdev announces devices through libudev in this process, which
     * must see the test bed's sysfs too: the bridge runs under the preload
     * itself, and the program inherits it. */
    if (!getenv("USBFSBRIDGE_UNDER_MOCK")) {
        GString* libs = g_string_new(NULL);
        for (guint i = 0; i < preload->len; ++i) g_string_append_printf(libs, "%s:", (char*)preload->pdata[i]);
        g_string_append(libs, UMOCKDEV_PRELOAD);
        setenv("LD_PRELOAD", libs->str, 1);
        setenv("USBFSBRIDGE_UNDER_MOCK", "1", 1);
        g_string_free(libs, TRUE);
        execv("/proc/self/exe", argv);
        g_printerr("usbfsbridge: cannot run under umockdev's preload: %s\n", g_strerror(errno));
        return 2;
    }
    unsetenv("USBFSBRIDGE_UNDER_MOCK");

    g_byNode = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    g_byId = g_hash_table_new(g_direct_hash, g_direct_equal);
    g_testbed = umockdev_testbed_new();
    g_rootDir = umockdev_testbed_get_root_dir(g_testbed);
    g_handler = umockdev_ioctl_base_new();
    g_signal_connect(g_handler, "handle-ioctl", G_CALLBACK(on_ioctl), NULL);
    g_signal_connect(g_handler, "client-connected", G_CALLBACK(on_connected), NULL);
    g_signal_connect(g_handler, "client-vanished", G_CALLBACK(on_vanished), NULL);
    add_root_hub();

    int hot = bus_connect(g_socket);
    if (hot < 0) {
        g_printerr("usbfsbridge: cannot reach vtoken at %s\n", g_socket);
        return 2;
    }
    GByteArray* req = request(OP_HOTPLUG_REGISTER);
    put8(req, 1);
    if (call(hot, req, NULL) != 0 || pump_hotplug(hot, 0, FALSE) != 0) {
        g_printerr("usbfsbridge: vtoken refused hot-plug registration\n");
        return 2;
    }

    /* The program inherits the preload libraries and the test bed. */
    setenv("UMOCKDEV_DIR", g_rootDir, 1);
    pid_t child = -1;
    if (posix_spawn(&child, argv[at], NULL, NULL, argv + at, environ) != 0) {
        g_printerr("usbfsbridge: cannot start %s\n", argv[at]);
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    const gint64 deadline = g_get_monotonic_time() + (gint64)timeoutS * G_USEC_PER_SEC;
    int status = 0;
    for (;;) {
        pid_t w = waitpid(child, &status, WNOHANG);
        if (w == child) break;
        if (g_stopSignal || g_get_monotonic_time() > deadline) {
            if (!g_stopSignal) g_printerr("usbfsbridge: %s still running after %d s: killed\n", argv[at], timeoutS);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            status = -1;
            break;
        }
        if (pump_hotplug(hot, 100, TRUE) != 0) {
            /* vtoken went away: nothing more arrives or leaves. */
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, NULL);
        }
    }
    close(hot);
    /* The test bed's directory goes with it. */
    g_object_unref(g_testbed);
    if (status == -1) return 124;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
