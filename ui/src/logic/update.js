// When the update banner asks the backend for a new release, and what it
// does with the answer. Timers and the clock are injected for the tests.

export const FIRST_CHECK_MS = 3000
export const PERIOD_MS = 120000
export const WAKE_THROTTLE_MS = 30000
export const LATEST_NOTICE_MS = 3500
// A failed check's notice stays longer, and can be closed sooner.
export const FAILED_NOTICE_MS = 8000
export const NO_UPDATE_SOURCE = '尚未配置更新来源：请先绑定设备或在系统设置中保存平台地址后再检查更新。'

// What a check result asks of the banner: 'open', 'open-and-install',
// 'latest' (manual only) or 'none'.
export function updateDecision(info, { manual = false, dismissedVersion = '' } = {}) {
  // Nothing was asked: no platform address is set up anywhere.
  if (info?.source_configured === false) return manual ? 'no-source' : 'none'
  if (!info?.has_update || !info.download_url) return manual ? 'latest' : 'none'
  if (info.update_mode === 'force') return 'open-and-install'
  if (info.update_mode === 'recommended') {
    return !manual && dismissedVersion && dismissedVersion === info.latest_version ? 'none' : 'open'
  }
  return manual ? 'open' : 'none'
}

export function createUpdateScheduler({ check, isBlocked, now = () => Date.now(), timers = globalThis }) {
  let lastCheck = -Infinity
  let firstTimer = null
  let periodTimer = null

  const run = (reason) => {
    if (isBlocked()) return false
    lastCheck = now()
    check(reason)
    return true
  }

  return {
    start() {
      firstTimer = timers.setTimeout(() => run('first'), FIRST_CHECK_MS)
      periodTimer = timers.setInterval(() => run('period'), PERIOD_MS)
    },
    // Focus and visibility fire often; at most one check per 30 s for them.
    wake() {
      if (now() - lastCheck < WAKE_THROTTLE_MS) return false
      return run('wake')
    },
    addressChanged() {
      return run('address')
    },
    stop() {
      timers.clearTimeout(firstTimer)
      timers.clearInterval(periodTimer)
    },
  }
}
