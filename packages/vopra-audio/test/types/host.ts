// A host written against index.d.ts; compiled with tsc --noEmit, never run. Each line marked as an
// expected error must stay one: the types have to refuse it.

import { spawnAudio, VopraAudioError, VopraAudioClient, CommandResults, DecodedAudioBufferEvent } from 'vopra-audio';

async function host(): Promise<number | null> {
  const audio: VopraAudioClient = await spawnAudio({ binary: '/opt/vopra/VopraAudioCLI', env: { LANG: 'C' } });
  const version: string = audio.ready.version;
  const hasSystemAudio: boolean = audio.ready.systemAudioAvailable;

  audio.on('audio', (data) => {
    if (!data) return;
    const samples: Int16Array = data.samples;
    const source: 'microphone' | 'systemAudio' = data.source;
    void [samples, source, data.rms, data.peak, data.timestamp, data.sampleCount];
  });
  audio.on('level', (data) => void data?.rms);
  audio.on('vad', (data) => void data?.isSpeech);
  audio.on('error', (data) => console.error(data.message));
  audio.on('recorded', (data) => void [data.sessionId, data.outputURLs.mic, data.outputURLs.sys]);
  audio.on('micState', (data) => void data?.isInUse);
  audio.on('audioSession', (data) => void data?.bundleIdentifier);
  audio.on('diagnostic', (line: string, stream: 'stdout' | 'stderr') => void [line, stream]);
  audio.on('exit', (code, signal) => void [code, signal]);

  const started: CommandResults['start'] = await audio.start({ sampleRate: 48000, enableSystemAudio: false });
  const ok: true = started.success;
  const status = await audio.getStatus({ timeout: 1000 });
  const active: boolean = status.isActive;
  const devices = await audio.listDevices();
  const names: string[] = devices.map((device) => device.name);
  const tab = await audio.checkBrowserMeetingTab();
  const title: string | undefined = tab.found ? tab.title : undefined;
  const recordings = await audio.getActiveRecordings();
  const pids: number[] = recordings ? recordings.recordings.map((r) => r.pid) : [];
  const access: 'granted' | 'notDetermined' = (await audio.checkAccessibilityPermission()).accessibility;
  const viaRequest: CommandResults['getMicStatus'] = await audio.request('getMicStatus');
  const program: string = audio.binary;
  const raw: unknown = await audio.sendRaw('{"id":"1","command":"ping"}');

  for await (const buffer of audio.events('audio')) {
    const decoded: DecodedAudioBufferEvent | null = buffer;
    void decoded;
    break;
  }
  try {
    const { outputURLs } = await audio.stop();
    void outputURLs.mic;
  } catch (error) {
    if (error instanceof VopraAudioError) void [error.id, error.command, error.code, error.message, error.cause];
    // @ts-expect-error no such error code
    if (error instanceof VopraAudioError && error.code === 'ENOENT') return null;
  }

  // @ts-expect-error a sample rate is a number
  await audio.start({ sampleRate: 'fast' });
  // @ts-expect-error stop takes no configuration
  await audio.stop({ enableAGC: true });
  // @ts-expect-error no such command method
  await audio.shutdown();
  // @ts-expect-error a misspelt command
  await audio.request('getStatsu');
  // @ts-expect-error a command's name is case-sensitive
  await audio.request('Ping');
  // @ts-expect-error ping's result has no "success"
  void (await audio.ping()).success;
  // @ts-expect-error no such event
  audio.on('audioo', () => {});
  // @ts-expect-error a level event has no samples
  audio.on('level', (data) => void data?.samples);
  // @ts-expect-error the url of a tab that was not found is not there to read
  void (tab.found === false && tab.url);

  void [version, hasSystemAudio, ok, active, names, title, pids, access, viaRequest, program, raw];
  return audio.close();
}

void host;
