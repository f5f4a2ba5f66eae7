/** Name of the notification permission status. */
export type AuthorizationStatus = 'notDetermined' | 'denied' | 'authorized' | 'provisional' | 'unknown';

/** What the click handler's one argument holds, as JSON text. */
export interface NotificationClickPayload {
  /** The action the user took, as the notification service reports it ("default" for a click on the notification). */
  actionIdentifier: string;
  /** The notification's identifier: a new UUID, or the "notificationId" string of its user data. */
  notificationId: string;
  /** The user data the notification was shown with ({} when none). */
  userInfo?: Record<string, unknown>;
}

/** Current permission; waits at most 2 s for the notification service. */
export function getAuthorizationStatus(): AuthorizationStatus;

/** Asks for the permission; waits at most 30 s. True when granted. */
export function requestAuthorization(): boolean;

/**
 * Shows a notification. `userData` is the text of a JSON object; anything else is ignored.
 * Returns true at once; whether the service showed it is not reported.
 * @throws TypeError when fewer than two arguments are given.
 */
export function showNotification(title: string, body: string, userData?: string): true;

/**
 * Registers the click handler, replacing the earlier one. The handler receives the
 * payload as JSON text (see NotificationClickPayload). While a handler is registered
 * the event loop is kept alive.
 * @throws TypeError when no argument is given or it is not a function.
 */
export function setNotificationClickHandler(callback: (payload: string) => void): void;
