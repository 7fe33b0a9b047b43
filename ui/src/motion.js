// When the page may move. The desktop's web view draws in software, so every
// frame of a running animation costs CPU, and on a machine whose GPU is rented
// out the page must not compete with the job. So the page's own animations
// end by themselves (styles.css), and every animation is held still while the
// window is hidden, minimised or not in front (class `motion-paused` on
// <html>). A window that comes back bumps `motion.returns`: views key their
// finite animations on it, so the picture plays once more for the owner.
// Reduced motion is a media query in styles.css and needs nothing here.
import { reactive } from 'vue'

export const motion = reactive({ away: false, returns: 0 })

export function installMotion(doc = document, win = window) {
  const root = doc.documentElement
  const update = () => {
    const away = doc.visibilityState === 'hidden' || !doc.hasFocus()
    if (away === motion.away) return
    if (motion.away && !away) motion.returns += 1
    motion.away = away
    root.classList.toggle('motion-paused', away)
  }
  motion.away = doc.visibilityState === 'hidden' || !doc.hasFocus()
  root.classList.toggle('motion-paused', motion.away)
  doc.addEventListener('visibilitychange', update)
  win.addEventListener('focus', update)
  win.addEventListener('blur', update)
  return () => {
    doc.removeEventListener('visibilitychange', update)
    win.removeEventListener('focus', update)
    win.removeEventListener('blur', update)
  }
}
