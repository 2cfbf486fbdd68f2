// libmosquitto, opened when a broker is first used (platform/on_demand.h): the functions
// the MQTT client uses are defined here under their own names and forward to the
// library's. Without the library every call fails as the library's calls fail. A new
// function needs a line here.
#include <mosquitto.h>

#include <string>

#include "factory/mqtt.h"
#include "platform/on_demand.h"

namespace {

// One set of the library's entry points, filled once by Library() and then only read by the
// forwarders. The members carry the C functions' own names, so library->mosquitto_publish picks
// the loaded entry point, while a bare mosquitto_publish is the forwarder defined at the end.
struct Mosquitto {
// The list is expanded twice, for the members here and for the look-ups in Library(), so the two
// cannot drift apart. The forwarders are written out by hand because each needs its own signature
// and failure value; a name added here alone gets none.
#define ZELMOR_MOSQUITTO_FUNCTIONS(X)    \
    X(mosquitto_lib_init)                \
    X(mosquitto_new)                     \
    X(mosquitto_destroy)                 \
    X(mosquitto_username_pw_set)         \
    X(mosquitto_will_set)                \
    X(mosquitto_int_option)              \
    X(mosquitto_tls_set)                 \
    X(mosquitto_reconnect_delay_set)     \
    X(mosquitto_connect)                 \
    X(mosquitto_reconnect)               \
    X(mosquitto_disconnect)              \
    X(mosquitto_loop)                    \
    X(mosquitto_threaded_set)            \
    X(mosquitto_publish)                 \
    X(mosquitto_subscribe)               \
    X(mosquitto_connect_callback_set)    \
    X(mosquitto_disconnect_callback_set) \
    X(mosquitto_publish_callback_set)    \
    X(mosquitto_message_callback_set)    \
    X(mosquitto_strerror)                \
    X(mosquitto_connack_string)
    ZELMOR_MOSQUITTO_FUNCTIONS(ZELMOR_ON_DEMAND_SLOT)
};

// Returns the loaded functions, or null when they are not complete. The static initialiser runs
// once, and threads that arrive meanwhile wait for it. A failure is kept as well: a library
// installed while the program runs is not noticed until the next start.
const Mosquitto* Library() {
    static const Mosquitto* const loaded = []() -> const Mosquitto* {
        // Static because its address is handed out for the rest of the program; a plain local
        // would be gone when the lambda returns.
        static Mosquitto functions;
        zelmor::OnDemandLibrary library("libmosquitto.so.1");
        ZELMOR_MOSQUITTO_FUNCTIONS(ZELMOR_ON_DEMAND_FIND)
        if (!library.Complete()) return nullptr;
        // Called through the member, because the plain name is the forwarder, which would enter
        // Library() again while `loaded` is still being initialised, and that is undefined
        // behaviour. Initialising here also means that MqttClient needs no init call of its own
        // before mosquitto_new.
        functions.mosquitto_lib_init();
        return &functions;
    }();
    return loaded;
}

}  // namespace

namespace zelmor {

// The first call may load the library; later ones only read the kept result. `why` is written only
// on failure. MqttClient::Start asks here first, since without the library mosquitto_new also
// gives null, which Start would report as a client id problem.
bool MosquittoAvailable(std::string& why) {
    if (Library() != nullptr) return true;
    why = "the MQTT library (libmosquitto.so.1) cannot be loaded: install libmosquitto1";
    return false;
}

}  // namespace zelmor

// Defines one forwarder. `parameters` and `arguments` bring their own parentheses, so that a whole
// list with its commas passes as one macro argument. `failure` shares a conditional expression
// with the call, so its type must fit `result`.
#define ZELMOR_MOSQUITTO_FORWARD(result, name, parameters, arguments, failure) \
    result name parameters {                                                   \
        const Mosquitto* library = Library();                                  \
        return library != nullptr ? library->name arguments : failure;         \
    }
// For functions without a result: when the library is missing the call does nothing, and the
// caller is not told.
#define ZELMOR_MOSQUITTO_FORWARD_VOID(name, parameters, arguments)         \
    void name parameters {                                                 \
        if (const Mosquitto* library = Library()) library->name arguments; \
    }

extern "C" {

// These definitions must agree with the declarations in mosquitto.h: with C linkage, another
// parameter list is a conflict and does not compile. The failure values suit the callers: an error
// code for the int functions, null for mosquitto_new, and a text for the two string functions,
// whose result mqtt.cpp appends to a std::string, where null would be undefined.
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_lib_init, (void), (), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(struct mosquitto*, mosquitto_new,
                         (const char* id, bool clean, void* object), (id, clean, object), nullptr)
ZELMOR_MOSQUITTO_FORWARD_VOID(mosquitto_destroy, (struct mosquitto * mosq), (mosq))
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_username_pw_set,
                         (struct mosquitto * mosq, const char* user, const char* password),
                         (mosq, user, password), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_will_set,
                         (struct mosquitto * mosq, const char* topic, int length,
                          const void* payload, int qos, bool retain),
                         (mosq, topic, length, payload, qos, retain), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_int_option,
                         (struct mosquitto * mosq, enum mosq_opt_t option, int value),
                         (mosq, option, value), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_tls_set,
                         (struct mosquitto * mosq, const char* cafile, const char* capath,
                          const char* certfile, const char* keyfile,
                          int (*callback)(char*, int, int, void*)),
                         (mosq, cafile, capath, certfile, keyfile, callback),
                         MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_reconnect_delay_set,
                         (struct mosquitto * mosq, unsigned int delay, unsigned int most,
                          bool exponential),
                         (mosq, delay, most, exponential), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_connect,
                         (struct mosquitto * mosq, const char* host, int port, int keepalive),
                         (mosq, host, port, keepalive), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_reconnect, (struct mosquitto * mosq), (mosq),
                         MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_disconnect, (struct mosquitto * mosq), (mosq),
                         MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_loop, (struct mosquitto * mosq, int timeout, int packets),
                         (mosq, timeout, packets), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_threaded_set, (struct mosquitto * mosq, bool threaded),
                         (mosq, threaded), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_publish,
                         (struct mosquitto * mosq, int* mid, const char* topic, int length,
                          const void* payload, int qos, bool retain),
                         (mosq, mid, topic, length, payload, qos, retain), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD(int, mosquitto_subscribe,
                         (struct mosquitto * mosq, int* mid, const char* pattern, int qos),
                         (mosq, mid, pattern, qos), MOSQ_ERR_NOT_SUPPORTED)
ZELMOR_MOSQUITTO_FORWARD_VOID(mosquitto_connect_callback_set,
                              (struct mosquitto * mosq, void (*f)(struct mosquitto*, void*, int)),
                              (mosq, f))
ZELMOR_MOSQUITTO_FORWARD_VOID(mosquitto_disconnect_callback_set,
                              (struct mosquitto * mosq, void (*f)(struct mosquitto*, void*, int)),
                              (mosq, f))
ZELMOR_MOSQUITTO_FORWARD_VOID(mosquitto_publish_callback_set,
                              (struct mosquitto * mosq, void (*f)(struct mosquitto*, void*, int)),
                              (mosq, f))
ZELMOR_MOSQUITTO_FORWARD_VOID(mosquitto_message_callback_set,
                              (struct mosquitto * mosq, void (*f)(struct mosquitto*, void*,
                                                                  const struct mosquitto_message*)),
                              (mosq, f))
ZELMOR_MOSQUITTO_FORWARD(const char*, mosquitto_strerror, (int code), (code),
                         "the MQTT library cannot be loaded")
ZELMOR_MOSQUITTO_FORWARD(const char*, mosquitto_connack_string, (int code), (code),
                         "the MQTT library cannot be loaded")

}  // extern "C"
