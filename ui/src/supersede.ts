// Which answers still count: an answer to a request counts only when nothing newer happened between the request
// and its arrival. Answers need not come in the order their requests left (the core runs commands side by side,
// and those that reach the relay wait on the internet), and a screen often has two requests of one kind on their
// way: a re-read after an action and another after a change of state.
import { useEffect, useState } from "react";

/** Wraps a request's callback so that it runs only while that request is still the latest. */
export type Latest = <A extends unknown[]>(callback: (...args: A) => void) => (...args: A) => void;

/**
 * Tells whether an answer to a request is still current: each event that supersedes the answer moves the
 * count on, and an answer counts only when nothing moved it between its request and its arrival.
 */
export class Supersede {
  #count = 0;

  /** Something newer than any answer still on its way has happened. */
  bump(): void {
    this.#count += 1;
  }

  /** Taken when the request is sent. */
  mark(): number {
    return this.#count;
  }

  /** Whether nothing newer has happened since `mark`. */
  current(mark: number): boolean {
    return mark === this.#count;
  }

  /**
   * A new request that supersedes every earlier one: the answer is a guard for its callbacks, which then run
   * only while no later request has been started and nothing else has moved the count.
   */
  next(): Latest {
    this.bump();
    const mark = this.mark();
    return (callback) =>
      (...args) => {
        if (this.current(mark)) callback(...args);
      };
  }
}

/** A `Supersede` for one mounted screen: leaving the screen drops every answer still on its way. */
export function useSupersede(): Supersede {
  const [supersede] = useState(() => new Supersede());
  useEffect(() => () => supersede.bump(), [supersede]);
  return supersede;
}
