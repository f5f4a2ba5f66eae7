// A recording policy in front of the sound server, for the permission tests: every record stream that the
// process given by its pid opens on a source that is not a monitor is killed as soon as the server
// announces it linked to that source, the way a sandbox's policy ends the recording it does not allow. Prints
// "ready" once it watches and "killed N" for each stream it ended; runs until it is ended. Works on
// PulseAudio and on PipeWire's pulse server (the server's address from PULSE_SERVER).
#include <pulse/pulseaudio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* targetPid;

static void onKilled(pa_context* context, int success, void* userdata) {
    (void)context;
    if (success) printf("killed %u\n", (unsigned)(uintptr_t)userdata);
    fflush(stdout);
}

static void onSource(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    if (eol || !info) return;
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    pa_operation* op =
        pa_context_kill_source_output(context, (uint32_t)(uintptr_t)userdata, onKilled, userdata);
    if (op) pa_operation_unref(op);
}

static void onOutput(pa_context* context, const pa_source_output_info* info, int eol, void* userdata) {
    (void)userdata;
    if (eol || !info) return;
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // PipeWire announces a stream before its session manager has linked it to a source.
    if (!pid || strcmp(pid, targetPid) != 0 || info->source == PA_INVALID_INDEX) return;
    pa_operation* op =
        pa_context_get_source_info_by_index(context, info->source, onSource, (void*)(uintptr_t)info->index);
    if (op) pa_operation_unref(op);
}

static void onEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
    (void)userdata;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE)
        return;
    pa_operation* op = pa_context_get_source_output_info(context, index, onOutput, NULL);
    if (op) pa_operation_unref(op);
}

static void onSubscribed(pa_context* context, int success, void* userdata) {
    (void)context;
    (void)userdata;
    if (!success) exit(2);
    printf("ready\n");
    fflush(stdout);
}

static void onState(pa_context* context, void* userdata) {
    (void)userdata;
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
        pa_context_set_subscribe_callback(context, onEvent, NULL);
        pa_operation* op =
            pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, onSubscribed, NULL);
        if (op) pa_operation_unref(op);
        break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        exit(2);
    default:
        break;
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PID\n", argv[0]);
        return 2;
    }
    targetPid = argv[1];
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "recording-policy");
    pa_context_set_state_callback(context, onState, NULL);
    if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 2;
    int result = 0;
    pa_mainloop_run(loop, &result);
    return result;
}
