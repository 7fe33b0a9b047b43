// The performance monitor's sampling loop: one call in flight, the next
// one a second after the previous began (never sooner than 200 ms after it
// ended), and a sliding minute of samples.
import { appendSamples, nextMonitorDelay } from './logic/monitor.js'

export function createMonitor({ client, active, onSamples, timers = globalThis, now = () => Date.now() }) {
  let samples = []
  let timer = null
  let inFlight = false
  let stopped = false
  let error = ''

  async function sample() {
    timer = null
    if (stopped || inFlight || !active()) return
    inFlight = true
    const began = now()
    try {
      const snapshot = await client.monitor()
      samples = appendSamples(samples, snapshot)
      error = ''
    } catch (e) {
      error = e?.message || String(e || '')
    } finally {
      inFlight = false
    }
    if (stopped) return
    onSamples(samples, error)
    if (active()) timer = timers.setTimeout(sample, nextMonitorDelay(now() - began))
  }

  return {
    // Called whenever the tab or the page's visibility changes.
    update() {
      if (stopped) return
      if (active() && !timer && !inFlight) sample()
      if (!active() && timer) {
        timers.clearTimeout(timer)
        timer = null
      }
    },
    stop() {
      stopped = true
      if (timer) timers.clearTimeout(timer)
      timer = null
    },
    get samples() {
      return samples
    },
  }
}
