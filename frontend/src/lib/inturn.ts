// A value the page asks for again while an earlier answer may still be on
// its way (once as the page opens, again after the user changes it, and on
// a timer) can get its answers back out of turn: the library answers the
// page's calls on several threads at once. An answer to an earlier call
// that comes last would show the value as it was before the change. Each
// call takes a turn; its answer is shown unless an answer to a later call
// already is. No call waits for another, so a slow answer never holds the
// later ones back.
export class InTurn {
  private asked = 0;
  private shown = 0;

  // A new call's turn: true when its answer may be shown, and from then on
  // no answer to an earlier call is.
  take(): () => boolean {
    const mine = ++this.asked;
    return () => {
      if (mine < this.shown) return false;
      this.shown = mine;
      return true;
    };
  }
}
