// Types of the VopraAudioCLI protocol as protocol/schema.json defines it, and of the client.

/// <reference types="node" />

import { EventEmitter } from 'node:events';
import { ChildProcess } from 'node:child_process';

export type Command =
  | 'start'
  | 'stop'
  | 'checkPermissions'
  | 'requestPermissions'
  | 'requestMicrophonePermission'
  | 'requestSystemAudioPermission'
  | 'listDevices'
  | 'setConfig'
  | 'getStatus'
  | 'ping'
  | 'startMicMonitor'
  | 'stopMicMonitor'
  | 'getMicStatus'
  | 'getFrontmostApp'
  | 'startAudioSessionMonitor'
  | 'stopAudioSessionMonitor'
  | 'getActiveRecordings'
  | 'checkBrowserMeetingTab'
  | 'checkAccessibilityPermission'
  | 'requestAccessibilityPermission';

export type PermissionStatus = 'notDetermined' | 'granted' | 'denied' | 'restricted';
export type AudioSourceType = 'microphone' | 'systemAudio';

/** Every key optional; absent or null leaves the current setting unchanged. Read by "start" and "setConfig". */
export interface SessionConfig {
  enableMicrophone?: boolean | null;
  enableSystemAudio?: boolean | null;
  enableAGC?: boolean | null;
  enableVAD?: boolean | null;
  enableAEC?: boolean | null;
  /** Output sample rate in Hz, 8000 to 192000; another value fails the request. */
  sampleRate?: number | null;
  enableAACRecording?: boolean | null;
}

export interface IncomingMessage {
  id: string;
  command: Command;
  config?: SessionConfig | null;
}

// Results

export interface SuccessResult { success: true }
/** The recording files that exist, each an absolute path. */
export interface OutputURLs { mic?: string; sys?: string }
export interface StopSessionResponse { success: true; outputURLs: OutputURLs }
export interface PermissionsResult { microphone: PermissionStatus; systemAudio: PermissionStatus }
export interface MicrophonePermissionResult { microphone: PermissionStatus }
export interface SystemAudioPermissionResult { systemAudio: PermissionStatus }
export interface DeviceInfo { id: string; name: string; isDefault: boolean; isInput: boolean }
/** The settings for the next "start", not those of the running session. */
export interface StatusResult {
  isActive: boolean;
  microphoneEnabled: boolean;
  systemAudioEnabled: boolean;
  agcEnabled: boolean;
  vadEnabled: boolean;
}
export interface PingResponse { pong: true; version: string }
export interface MicMonitorStartResult { success: true; isInUse: boolean }
export interface MicStatusResult { isMonitoring: boolean; isInUse: boolean }
export interface FrontmostAppResult { success: true; appName?: string; bundleIdentifier?: string }
export interface AudioSessionEvent {
  sessionId: number;
  pid: number;
  bundleIdentifier: string;
  appName: string;
  isActive: boolean;
  isPlaying: boolean;
  isRecording: boolean;
  timestamp: number;
}
export interface ActiveRecordingsResult { success: true; recordings: AudioSessionEvent[] }
export type BrowserMeetingTabResult =
  | { found: true; url?: string; title: string; browser: string; permissionGranted: boolean }
  | { found: false; permissionGranted: boolean };
export interface AccessibilityPermissionResult { accessibility: 'granted' | 'notDetermined' }

/** The result of each command; one holding a floating number is null when that number is not finite. */
export interface CommandResults {
  start: SuccessResult;
  stop: StopSessionResponse;
  checkPermissions: PermissionsResult;
  requestPermissions: PermissionsResult;
  requestMicrophonePermission: MicrophonePermissionResult;
  requestSystemAudioPermission: SystemAudioPermissionResult;
  listDevices: DeviceInfo[];
  setConfig: SuccessResult;
  getStatus: StatusResult;
  ping: PingResponse;
  startMicMonitor: MicMonitorStartResult;
  stopMicMonitor: SuccessResult;
  getMicStatus: MicStatusResult;
  getFrontmostApp: FrontmostAppResult;
  startAudioSessionMonitor: SuccessResult;
  stopAudioSessionMonitor: SuccessResult;
  getActiveRecordings: ActiveRecordingsResult | null;
  checkBrowserMeetingTab: BrowserMeetingTabResult;
  checkAccessibilityPermission: AccessibilityPermissionResult;
  requestAccessibilityPermission: AccessibilityPermissionResult;
}

// Events

export interface MessageData { message: string }
export interface ReadyEvent { version: string; systemAudioAvailable: boolean }
export interface AudioBufferEvent {
  source: AudioSourceType;
  timestamp: number;
  sampleCount: number;
  rms: number;
  peak: number;
  /** The samples as 16-bit little-endian PCM in base64. */
  data: string;
}
/** An "audio" event as the client hands it over: the samples of "data" decoded. */
export interface DecodedAudioBufferEvent extends AudioBufferEvent { samples: Int16Array }
export interface LevelEvent { rms: number; peak: number; source: AudioSourceType }
export interface VADEvent { isSpeech: boolean; probability: number; timestamp: number }
export interface RecordedEvent { sessionId: string; outputURLs: OutputURLs }
export interface MicStateEvent { isInUse: boolean; timestamp: number }

/** The data of each event on the wire; data holding a floating number is null when that number is not finite. */
export interface EventData {
  ready: ReadyEvent;
  audio: AudioBufferEvent | null;
  level: LevelEvent | null;
  vad: VADEvent | null;
  error: MessageData;
  recorded: RecordedEvent;
  micState: MicStateEvent | null;
  audioSession: AudioSessionEvent | null;
}
export type EventType = keyof EventData;
/** What the client's events carry. */
export type ClientEventData = Omit<EventData, 'audio'> & { audio: DecodedAudioBufferEvent | null };

// Messages on standard output

export interface ResponseMessage { id: string; type: 'response'; payload: CommandResults[Command] }
export interface ErrorMessage { id: string; type: 'error'; payload: MessageData }
export type EventPayload = { [T in EventType]: { type: T; data: EventData[T] } }[EventType];
export interface EventMessage { id: string; type: 'event'; payload: EventPayload }
export type OutgoingMessage = ResponseMessage | ErrorMessage | EventMessage;

// The client

/**
 * Why a call or a start failed: the program's error reply, no reply in time, the program gone (before or
 * after ready), its input closed, a reply skipped; no program found by the binary option, VOPRA_AUDIO_CLI or
 * PATH, or the one named could not be started (its `cause` is the system's error).
 */
export type ErrorCode = 'ERROR_REPLY' | 'TIMEOUT' | 'EXITED' | 'CLOSED' | 'NO_REPLY' | 'NOT_FOUND' | 'SPAWN_FAILED';

/** A rejected call or start: the program's error message, a timeout, the program gone or not startable. */
export class VopraAudioError extends Error {
  constructor(message: string, details?: { id?: string; command?: string; code?: ErrorCode; cause?: unknown });
  readonly name: 'VopraAudioError';
  /** The request's id (absent when no request was involved). */
  readonly id?: string;
  readonly command?: string;
  readonly code: ErrorCode;
}

export interface CallOptions {
  /** Rejects with code "TIMEOUT" after this many milliseconds; a late reply is then dropped. */
  timeout?: number;
}

export interface SpawnOptions {
  /**
   * The VopraAudioCLI program. Without it, the VOPRA_AUDIO_CLI environment variable, else VopraAudioCLI on
   * PATH (/usr/bin/VopraAudioCLI once the Debian package is installed).
   */
  binary?: string;
  /** Added to this process's environment (a key set to undefined is left out); also where PATH is read. */
  env?: NodeJS.ProcessEnv;
  args?: readonly string[];
  /** Milliseconds to wait for the ready event (10000 unless given). */
  readyTimeout?: number;
}

type Listener<T extends EventType> = (data: ClientEventData[T], message: EventMessage) => void;

export interface ClientEvents {
  /** A line of standard error, or a line of standard output that is not a message. */
  diagnostic: (line: string, stream: 'stdout' | 'stderr') => void;
  /** The program ended (after close() or not); calls still pending have been rejected. */
  exit: (code: number | null, signal: NodeJS.Signals | null) => void;
  /** Every event, whatever its type. */
  event: (type: string, data: unknown, message: EventMessage) => void;
}

export class VopraAudioClient extends EventEmitter {
  private constructor(child: ChildProcess);
  readonly child: ChildProcess;
  readonly pid: number | undefined;
  /** The program that runs, as found from the binary option, VOPRA_AUDIO_CLI or PATH. */
  readonly binary: string;
  /** The ready event's data. */
  readonly ready: ReadyEvent;
  readonly exitCode: number | null | undefined;
  readonly signalCode: NodeJS.Signals | null | undefined;

  start(config?: SessionConfig | null, options?: CallOptions): Promise<CommandResults['start']>;
  stop(options?: CallOptions): Promise<CommandResults['stop']>;
  checkPermissions(options?: CallOptions): Promise<CommandResults['checkPermissions']>;
  requestPermissions(options?: CallOptions): Promise<CommandResults['requestPermissions']>;
  requestMicrophonePermission(options?: CallOptions): Promise<CommandResults['requestMicrophonePermission']>;
  requestSystemAudioPermission(options?: CallOptions): Promise<CommandResults['requestSystemAudioPermission']>;
  listDevices(options?: CallOptions): Promise<CommandResults['listDevices']>;
  setConfig(config?: SessionConfig | null, options?: CallOptions): Promise<CommandResults['setConfig']>;
  getStatus(options?: CallOptions): Promise<CommandResults['getStatus']>;
  ping(options?: CallOptions): Promise<CommandResults['ping']>;
  startMicMonitor(options?: CallOptions): Promise<CommandResults['startMicMonitor']>;
  stopMicMonitor(options?: CallOptions): Promise<CommandResults['stopMicMonitor']>;
  getMicStatus(options?: CallOptions): Promise<CommandResults['getMicStatus']>;
  getFrontmostApp(options?: CallOptions): Promise<CommandResults['getFrontmostApp']>;
  startAudioSessionMonitor(options?: CallOptions): Promise<CommandResults['startAudioSessionMonitor']>;
  stopAudioSessionMonitor(options?: CallOptions): Promise<CommandResults['stopAudioSessionMonitor']>;
  getActiveRecordings(options?: CallOptions): Promise<CommandResults['getActiveRecordings']>;
  checkBrowserMeetingTab(options?: CallOptions): Promise<CommandResults['checkBrowserMeetingTab']>;
  checkAccessibilityPermission(options?: CallOptions): Promise<CommandResults['checkAccessibilityPermission']>;
  requestAccessibilityPermission(options?: CallOptions): Promise<CommandResults['requestAccessibilityPermission']>;

  /**
   * Sends one request with a fresh id. Only the protocol's commands type-check; a line of any other shape
   * goes through sendRaw.
   */
  request<C extends Command>(command: C, config?: SessionConfig | null, options?: CallOptions): Promise<CommandResults[C]>;

  /**
   * Writes one line as it is (no line breaks) and resolves with its reply's payload; rejects like a
   * command. A line the program cannot decode rejects with the id "unknown".
   */
  sendRaw(line: string, options?: CallOptions): Promise<unknown>;

  /** The events of one type, until the program exits. */
  events<T extends EventType>(type: T): AsyncIterableIterator<ClientEventData[T]>;

  /** Ends standard input and resolves with the exit code (null after a signal). */
  close(): Promise<number | null>;
  kill(signal?: NodeJS.Signals | number): boolean;

  on<T extends EventType>(event: T, listener: Listener<T>): this;
  on<E extends keyof ClientEvents>(event: E, listener: ClientEvents[E]): this;
  once<T extends EventType>(event: T, listener: Listener<T>): this;
  once<E extends keyof ClientEvents>(event: E, listener: ClientEvents[E]): this;
  off<T extends EventType>(event: T, listener: Listener<T>): this;
  off<E extends keyof ClientEvents>(event: E, listener: ClientEvents[E]): this;
}

/** Starts VopraAudioCLI; resolves after its ready event. */
export function spawnAudio(options?: SpawnOptions): Promise<VopraAudioClient>;

/** Decodes base64 16-bit little-endian PCM. */
export function decodeSamples(base64: string): Int16Array;

export const COMMANDS: readonly Command[];
export const EVENT_TYPES: readonly EventType[];
