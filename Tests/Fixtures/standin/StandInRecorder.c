// A stand-in for a real program's recording process, for the application-identity tests: copied under a
// real program's path or started under a launcher's name, it records from the default source until it is
// ended. With "--spawn-helper" it records nothing itself and starts itself again as a child with the
// arguments of Chromium's audio service, the way a browser starts it; the child ends with it. With "--play"
// it also plays silence from a second connection, as a call plays the other side while it records.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static int spawnHelper(void) {
    static char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return 2;
    exe[length] = '\0';
    char* childArgv[] = {exe, "--type=utility", "--utility-sub-type=audio.mojom.AudioService", NULL};
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execv(exe, childArgv);
        _exit(127);
    }
    if (child < 0) return 2;
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}

static const pa_sample_spec format = {.format = PA_SAMPLE_S16LE, .rate = 16000, .channels = 1};

static void* play(void* unused) {
    (void)unused;
    int error = 0;
    pa_simple* stream = pa_simple_new(NULL, "stand-in player", PA_STREAM_PLAYBACK, NULL, "stand-in playback",
                                      &format, NULL, NULL, &error);
    if (!stream) {
        fprintf(stderr, "stand-in player: %s\n", pa_strerror(error));
        return NULL;
    }
    static const char silence[640];
    while (pa_simple_write(stream, silence, sizeof silence, &error) == 0) {
    }
    pa_simple_free(stream);
    return NULL;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--spawn-helper") == 0) return spawnHelper();
        if (strcmp(argv[i], "--play") == 0) {
            pthread_t player;
            pthread_create(&player, NULL, play, NULL);
        }
    }

    int error = 0;
    pa_simple* stream = pa_simple_new(NULL, "stand-in recorder", PA_STREAM_RECORD, NULL, "stand-in", &format,
                                      NULL, NULL, &error);
    if (!stream) {
        fprintf(stderr, "stand-in recorder: %s\n", pa_strerror(error));
        return 1;
    }
    char buffer[640];
    while (pa_simple_read(stream, buffer, sizeof buffer, &error) == 0) {
    }
    pa_simple_free(stream);
    return 0;
}
