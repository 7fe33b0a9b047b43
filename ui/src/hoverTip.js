// One tool tip serves every hover hint of the shell (the sidebar's labels
// while it is collapsed, the header's buttons). A tool tip component per hint
// costs the web view's process memory all the time for hints that are shown
// now and then, so elements only carry `v-tip` and the one tip in `HoverTip`
// moves to the element under the pointer. It follows the pointer alone: the
// library's trigger also toggles its tip on Enter and Space and swallows the
// key, which kept the keyboard from working the button.
import { markRaw, reactive } from 'vue'

// As the library's own tool tips: shown at once, hidden a moment after the
// pointer leaves.
export const HIDE_AFTER_MS = 200

// `used` mounts the tip on the first hover; until then nothing is rendered.
export const hoverTip = reactive({ used: false, visible: false, target: null, content: '', placement: 'bottom' })

const hints = new WeakMap()
let hideTimer = null

function hint(value) {
  const o = typeof value === 'string' ? { content: value } : value || {}
  return { content: o.content ? String(o.content) : '', placement: o.placement || 'bottom', disabled: Boolean(o.disabled) }
}

function cancelHide() {
  clearTimeout(hideTimer)
  hideTimer = null
}

function hideNow() {
  cancelHide()
  hoverTip.visible = false
}

function show(el) {
  const h = hints.get(el)?.hint
  if (!h || h.disabled || !h.content) return
  cancelHide()
  hoverTip.target = markRaw(el)
  hoverTip.content = h.content
  hoverTip.placement = h.placement
  hoverTip.used = true
  hoverTip.visible = true
}

function leave(el) {
  if (hoverTip.target !== el) return
  cancelHide()
  hideTimer = setTimeout(hideNow, HIDE_AFTER_MS)
}

export const vTip = {
  mounted(el, { value }) {
    const entry = { hint: hint(value), enter: () => show(el), leave: () => leave(el) }
    hints.set(el, entry)
    el.addEventListener('mouseenter', entry.enter)
    el.addEventListener('mouseleave', entry.leave)
  },
  updated(el, { value }) {
    const entry = hints.get(el)
    if (!entry) return
    entry.hint = hint(value)
    if (hoverTip.target !== el || !hoverTip.visible) return
    if (entry.hint.disabled || !entry.hint.content) hideNow()
    else {
      hoverTip.content = entry.hint.content
      hoverTip.placement = entry.hint.placement
    }
  },
  beforeUnmount(el) {
    const entry = hints.get(el)
    if (entry) {
      el.removeEventListener('mouseenter', entry.enter)
      el.removeEventListener('mouseleave', entry.leave)
      hints.delete(el)
    }
    if (hoverTip.target === el) {
      hideNow()
      hoverTip.target = null
    }
  },
}
