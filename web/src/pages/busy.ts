// A button that starts a request stays disabled until the request has
// ended, so a second click cannot send it twice.
export function whileRunning(button: HTMLButtonElement, action: () => Promise<unknown>): void {
  button.addEventListener('click', () => {
    if (button.disabled) return;
    button.disabled = true;
    action()
      .catch((error: unknown) => console.error(error))
      .finally(() => (button.disabled = false));
  });
}
