// The two-second "Copied" flash.
import { useCallback, useEffect, useRef, useState } from 'react';

export const FLASH_MS = 2000;

export function useFlash(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const flash = useCallback(() => {
    setOn(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOn(false), FLASH_MS);
  }, []);
  return [on, flash];
}
