// Lets the first expired-session signal of a signed-in period through and
// ignores the rest, so commands failing together sign out once.
export class ExpiryLatch {
  private armed = false;

  arm(): void {
    this.armed = true;
  }

  disarm(): void {
    this.armed = false;
  }

  take(): boolean {
    if (!this.armed) return false;
    this.armed = false;
    return true;
  }
}
