import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { HIDE_AFTER_MS, hoverTip, vTip } from '../../src/hoverTip.js'

// An element as the directive sees it: something that takes listeners.
function hinted(value) {
  const el = new EventTarget()
  vTip.mounted(el, { value })
  return el
}
const enter = (el) => el.dispatchEvent(new Event('mouseenter'))
const leave = (el) => el.dispatchEvent(new Event('mouseleave'))

describe('the one hover tip', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    Object.assign(hoverTip, { used: false, visible: false, target: null, content: '', placement: 'bottom' })
  })
  afterEach(() => vi.useRealTimers())

  it('shows the hovered element hint and hides a moment after the pointer leaves', () => {
    const el = hinted({ content: '接单记录', placement: 'right' })
    expect(hoverTip.used).toBe(false)
    enter(el)
    expect(hoverTip).toMatchObject({ used: true, visible: true, target: el, content: '接单记录', placement: 'right' })
    leave(el)
    vi.advanceTimersByTime(HIDE_AFTER_MS - 1)
    expect(hoverTip.visible).toBe(true)
    vi.advanceTimersByTime(1)
    expect(hoverTip.visible).toBe(false)
  })

  it.each([
    ['a disabled hint', { content: '工作台', disabled: true }],
    ['an empty hint', { content: '' }],
    ['no hint', null],
  ])('shows nothing for %s', (_, value) => {
    enter(hinted(value))
    expect(hoverTip.visible).toBe(false)
    expect(hoverTip.used).toBe(false)
  })

  it('moves to the next element at once, and the first one leaving late does not hide it', () => {
    const a = hinted({ content: '视频', placement: 'right' })
    const b = hinted('切换到浅色主题')
    enter(a)
    leave(a)
    enter(b)
    vi.advanceTimersByTime(HIDE_AFTER_MS * 2)
    expect(hoverTip).toMatchObject({ visible: true, target: b, content: '切换到浅色主题', placement: 'bottom' })
  })

  it('follows a hint that changes under the pointer', () => {
    const el = hinted('切换到浅色主题')
    enter(el)
    vTip.updated(el, { value: '切换到深色主题' })
    expect(hoverTip.content).toBe('切换到深色主题')
    // The sidebar expands while a label is hovered: its tip goes at once.
    vTip.updated(el, { value: { content: '切换到深色主题', disabled: true } })
    expect(hoverTip.visible).toBe(false)
    enter(el)
    expect(hoverTip.visible).toBe(false)
  })

  it('lets go of an element that leaves the page', () => {
    const el = hinted('模型库')
    enter(el)
    vTip.beforeUnmount(el)
    expect(hoverTip).toMatchObject({ visible: false, target: null })
    enter(el)
    expect(hoverTip.visible).toBe(false)
  })
})
