// The only place that knows how the desktop shell exposes its backend. The
// shell injects `window.__TESSARIX__` before the page's scripts run; without
// it the page is opened in an ordinary browser and runs in preview mode.
export function bridge() {
  return (typeof window !== 'undefined' && window.__TESSARIX__) || null
}

export const hasBridge = () => bridge() !== null

export function invoke(command, args = {}) {
  const b = bridge()
  if (!b) return Promise.reject(new Error('桌面客户端未连接。'))
  return b.invoke(command, args)
}

// Resolves to a function that removes the listener; the callback gets the
// event's payload.
export function listen(event, callback) {
  const b = bridge()
  if (!b || typeof b.listen !== 'function') return Promise.resolve(() => {})
  return Promise.resolve(b.listen(event, callback)).then((unlisten) =>
    typeof unlisten === 'function' ? unlisten : () => {},
  )
}

export function previewVariant(search = typeof location !== 'undefined' ? location.search : '') {
  const value = new URLSearchParams(search).get('preview')
  return ['unbound', 'busy', 'error'].includes(value) ? value : 'ready'
}
